/*
 * Holds the JSON lexing primitives to expectations worked out apart from them: plain byte
 * predicates, hand-written tables, and the C library's strtol and strtod. The stop scans and the
 * UTF-8, hex, string and number functions are called directly on raw pointers and offsets, so
 * results are compared as exact positions and not just as success or failure. Lengths and offsets
 * cluster around multiples of sixteen, where a block scan is likeliest to slip. In the number
 * tests scan_number has to run first, because to_double and decimal_scale take the NumberText it
 * fills together with the same text.
 */
#include "json/lex.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "json/value.hpp"

namespace {

namespace lex = loomstave_json::lex;
using lex::Stop;
using Kind = lex::Utf8::Kind;

// The sets as the grammar states them, byte by byte.
bool string_special(unsigned c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }
// Bytes from 0x80 up are left out here, unlike in string_special, because a writer copies UTF-8
// through as it stands.
bool escaped(unsigned c) { return c < 0x20 || c == '"' || c == '\\'; }
bool non_ascii(unsigned c) { return c >= 0x80; }

// The filler 'a' belongs to none of the three sets, so the planted byte alone decides the result.
// Both sizes are whole blocks; the stop appended later makes them 17 and 33 bytes, which leaves
// one byte after the last full block.
template <Stop S>
void check_every_byte_at_every_offset(bool (*expected)(unsigned)) {
  for (const std::size_t size : {16u, 32u}) {
    for (std::size_t at = 0; at < size; ++at) {
      for (unsigned b = 0; b < 256; ++b) {
        std::string block(size, 'a');
        block[at] = static_cast<char>(b);
        // A stop byte is found where it is; any other byte lets the scan run
        // on to a stop placed after the block (or to the end).
        const std::size_t want = expected(b) ? at : size;
        // A scan that finds nothing returns the end it was given, so size stands for "no stop".
        ASSERT_EQ(lex::find_stop<S>(block.data(), 0, size), want) << "byte " << b << " at " << at << " of " << size;
        // The quote is a stop for StringSpecial and Escaped but not for NonAscii, which needs a
        // byte from 0x80 up. It lands at index size, so the expected position is the same as
        // before the append.
        block += S == Stop::NonAscii ? '\x80' : '"';
        ASSERT_EQ(lex::find_stop<S>(block.data(), 0, block.size()), want);
        // Rounding the offset down to a multiple of sixteen gives the block that holds the planted
        // byte, and the low four bits give its bit in the mask: offset 21 is bit 5 of the block at
        // 16. The appended stop lies past that block and must not show in the mask.
        const unsigned mask = lex::stop_mask16<S>(block.data() + (at & ~std::size_t{15}));
        ASSERT_EQ(mask, expected(b) ? 1u << (at & 15) : 0u) << "byte " << b << " at " << at;
      }
    }
  }
  // The first of two stops wins, also across a block boundary; a scan from a
  // later start skips those before it.
  std::string text(40, 'x');
  // Index 3 is in the first block and index 20 in the second. Both bytes are ASCII, so the
  // NonAscii scan passes them and returns 40.
  text[3] = '"';
  text[20] = '\\';
  EXPECT_EQ(lex::find_stop<S>(text.data(), 0, text.size()), S == Stop::NonAscii ? text.size() : 3u);
  if constexpr (S != Stop::NonAscii) {
    EXPECT_EQ(lex::find_stop<S>(text.data(), 4, text.size()), 20u);
  }
}

TEST(LexStops, StringSpecialBytes) { check_every_byte_at_every_offset<Stop::StringSpecial>(string_special); }
TEST(LexStops, EscapedBytes) { check_every_byte_at_every_offset<Stop::Escaped>(escaped); }
TEST(LexStops, NonAsciiBytes) { check_every_byte_at_every_offset<Stop::NonAscii>(non_ascii); }

TEST(LexWhiteSpace, OnlyTheFourJsonSpaces) {
  for (unsigned b = 0; b < 256; ++b)
    EXPECT_EQ(lex::is_ws(static_cast<unsigned char>(b)), b == ' ' || b == '\t' || b == '\n' || b == '\r') << b;
  // The form feed at index 4 is no JSON space, so skipping ends there although a space follows it.
  // The second call has an empty range, from 5 to 5, and must return its start without looking at
  // the space stored at that index.
  const std::string_view text = " \t\r\n\f x";
  EXPECT_EQ(lex::skip_ws(text.data(), 0, text.size()), 4u);
  EXPECT_EQ(lex::skip_ws(text.data(), 5, 5), 5u);
}

// What length means depends on the kind: the whole sequence when Valid, the bytes accepted before
// the offending one (at least 1) when Invalid, and the bytes present when Incomplete. The field
// bad is the offending byte's index from the lead, so e2 82 41 gives length 2 and bad 2, while a
// lone 80 gives length 1 and bad 0.
struct Utf8Case {
  std::string_view bytes;
  Kind kind;
  unsigned length;
  unsigned bad;              // Invalid only
  std::uint32_t code_point;  // Valid only
};

// Every length of a well-formed sequence at the edges of its range, and every
// way a sequence can be malformed.
TEST(LexUtf8, DecodesEveryLengthAndRejectsEveryMalformedForm) {
  const Utf8Case cases[] = {
      {"\xc2\x80", Kind::Valid, 2, 0, 0x80},
      {"\xdf\xbf", Kind::Valid, 2, 0, 0x7ff},
      {"\xe0\xa0\x80", Kind::Valid, 3, 0, 0x800},
      {"\xed\x9f\xbf", Kind::Valid, 3, 0, 0xd7ff},
      {"\xee\x80\x80", Kind::Valid, 3, 0, 0xe000},
      {"\xef\xbf\xbf", Kind::Valid, 3, 0, 0xffff},
      {"\xf0\x90\x80\x80", Kind::Valid, 4, 0, 0x10000},
      {"\xf4\x8f\xbf\xbf", Kind::Valid, 4, 0, 0x10ffff},
      {"\xc3\xa9z", Kind::Valid, 2, 0, 0xe9},  // what follows is not looked at
      // A continuation byte, overlong leads and leads beyond U+10FFFF.
      {"\x80", Kind::Invalid, 1, 0, 0},
      {"\xbf\x80", Kind::Invalid, 1, 0, 0},
      {"\xc0\xaf", Kind::Invalid, 1, 0, 0},
      {"\xc1\xbf", Kind::Invalid, 1, 0, 0},
      {"\xf5\x80\x80\x80", Kind::Invalid, 1, 0, 0},
      {"\xff", Kind::Invalid, 1, 0, 0},
      // The second byte out of the lead's range: overlong, surrogate, beyond.
      {"\xe0\x9f\xbf", Kind::Invalid, 1, 1, 0},
      {"\xed\xa0\x80", Kind::Invalid, 1, 1, 0},
      {"\xf0\x8f\xbf\xbf", Kind::Invalid, 1, 1, 0},
      {"\xf4\x90\x80\x80", Kind::Invalid, 1, 1, 0},
      {"\xc2\x41", Kind::Invalid, 1, 1, 0},
      {"\xc2\xc0", Kind::Invalid, 1, 1, 0},
      // A later byte that does not continue.
      {"\xe2\x82\x41", Kind::Invalid, 2, 2, 0},
      {"\xf0\x9f\x98\x41", Kind::Invalid, 3, 3, 0},
      {"\xf0\x9f\xc0\x80", Kind::Invalid, 2, 2, 0},
      // The text ends inside a sequence.
      {"\xc2", Kind::Incomplete, 1, 0, 0},
      {"\xe2\x82", Kind::Incomplete, 2, 0, 0},
      {"\xf0\x9f\x98", Kind::Incomplete, 3, 0, 0},
      {"\xf0", Kind::Incomplete, 1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const lex::Utf8 u = lex::decode_utf8(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(u.kind, c.kind);
    EXPECT_EQ(u.length, c.length);
    if (c.kind == Kind::Invalid) {
      EXPECT_EQ(u.bad, c.bad);
    }
    if (c.kind == Kind::Valid) {
      EXPECT_EQ(u.code_point, c.code_point);
      // Encoding the code point again must give the same bytes. The comparison is cut to the
      // decoded length because a case may carry bytes after its sequence, as the one ending in 'z'
      // does.
      std::string encoded;
      lex::append_utf8(encoded, u.code_point);
      EXPECT_EQ(encoded, c.bytes.substr(0, c.length));
    }
  }
}

// For a well-formed text the index is the text's size and the kind is Valid; the length is then
// not compared, as there is no failing step to measure. Otherwise the index is that of the failing
// sequence's lead byte: three two-byte characters followed by e0 80 fail at 6, not at 7 where the
// wrong byte is.
TEST(LexUtf8, FirstFailureOfAText) {
  const struct {
    std::string_view text;
    std::size_t index;
    Kind kind;
    unsigned length;
  } cases[] = {
      {"", 0, Kind::Valid, 0},
      {"plain ascii, longer than one block of sixteen", 45, Kind::Valid, 0},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 z", 16, Kind::Valid, 0},
      {"0123456789abcdefghij\xff", 20, Kind::Invalid, 1},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xe0\x80", 6, Kind::Invalid, 1},
      {"abc\xe2\x82", 3, Kind::Incomplete, 2},
      {"\xc3", 0, Kind::Incomplete, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const lex::Utf8Failure f = lex::first_utf8_failure(c.text);
    EXPECT_EQ(f.index, c.index);
    EXPECT_EQ(f.step.kind, c.kind);
    if (c.kind != Kind::Valid) {
      EXPECT_EQ(f.step.length, c.length);
    }
  }
  // From a later start, the failures before it are not seen.
  EXPECT_EQ(lex::first_utf8_failure("\xff"
                                    "abc",
                                    1)
                .step.kind,
            Kind::Valid);
}

TEST(LexHex, DigitValuesOfEitherCase) {
  for (unsigned b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    // strchr also matches the terminating zero of its string, so byte 0 has to be ruled out
    // separately or it would count as a digit.
    const int either = std::strchr("0123456789abcdefABCDEF", c) != nullptr && b != 0
                           ? static_cast<int>(std::strtol(std::string(1, c).c_str(), nullptr, 16))
                           : -1;
    EXPECT_EQ(lex::hex_value(static_cast<unsigned char>(b)), either) << b;
    EXPECT_EQ(lex::hex_value<lex::HexCase::Lower>(static_cast<unsigned char>(b)), b >= 'A' && b <= 'F' ? -1 : either)
        << b;
  }
}

// 64 digits, as hashes are written: decoded through the sixteen-digit steps and
// the byte loop alike, and a bad digit found at every position.
TEST(LexHex, DecodesAndFindsTheFirstBadDigit) {
  // The count passed to decode_hex is in bytes, so 32 means 64 digits are read. It returns how
  // many digits were good: 64 is full success, and a smaller number is the index of the first bad
  // digit.
  const std::string lower = "00112233445566778899aabbccddeeff0123456789abcdef02468ace13579bdf";
  std::uint8_t bytes[32];
  ASSERT_EQ(lex::decode_hex(lower.data(), 32, bytes, lex::HexCase::Lower), 64u);
  EXPECT_EQ(bytes[0], 0x00);
  EXPECT_EQ(bytes[5], 0x55);
  EXPECT_EQ(bytes[15], 0xff);
  EXPECT_EQ(bytes[31], 0xdf);
  char text[64];
  // The array has room for exactly the 64 digits, so encode_hex must not write a terminating zero;
  // it returns the position after the last digit.
  EXPECT_EQ(lex::encode_hex(bytes, 32, text), text + 64);
  EXPECT_EQ(std::string_view(text, 64), lower);

  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::uint8_t again[32];
  EXPECT_EQ(lex::decode_hex(upper.data(), 32, again, lex::HexCase::Either), 64u);
  EXPECT_EQ(std::memcmp(again, bytes, 32), 0);
  EXPECT_EQ(lex::decode_hex(upper.data(), 32, again, lex::HexCase::Lower), 20u);  // the first 'A'

  for (std::size_t at = 0; at < 64; ++at) {
    // The bad bytes include the direct neighbours of the digit ranges: '/' and ':' around 0 to 9,
    // '@' and 'G' around A to F, '`' and 'g' around a to f. Bytes from 0x80 up catch a comparison
    // made on a signed char.
    for (const char bad : {'g', 'G', '/', ':', '@', '`', '\0', '\x80', '\xc3', ' '}) {
      std::string text_with = lower;
      text_with[at] = bad;
      // The result must name the digit and not its byte: a fault at 33, the second digit of byte
      // 16, gives 33 and not 32.
      EXPECT_EQ(lex::decode_hex(text_with.data(), 32, again, lex::HexCase::Either), at) << at << " " << int(bad);
    }
  }
  // Lengths that leave a tail to the byte loop.
  for (std::size_t n = 0; n <= 20; ++n) {
    // Nine bytes, for example, are 18 digits: one sixteen-digit step and a tail of two. Zero bytes
    // must return 0.
    std::uint8_t out[20] = {};
    EXPECT_EQ(lex::decode_hex(lower.data(), n, out, lex::HexCase::Lower), 2 * n);
    EXPECT_EQ(std::memcmp(out, bytes, n), 0) << n;
  }
}

TEST(LexStrings, ShortEscapes) {
  // The two strings run in parallel: the letter at an index of the first stands for the character
  // at that index of the second. A zero result means the letter is no short escape, which is also
  // the answer for 'u'. The slash is accepted here, though the literal writer tested below leaves
  // it unescaped.
  const std::string_view from = "\"\\/bfnrt";
  const std::string_view to = "\"\\/\b\f\n\r\t";
  for (unsigned b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const auto at = from.find(c);
    EXPECT_EQ(lex::short_escape(c), at == std::string_view::npos || b == 0 ? '\0' : to[at]) << b;
  }
}

// The escapes of a JSON string literal, byte by byte, at every place in and
// around a sixteen-byte block; each literal reads back as its text.
TEST(LexStrings, StringLiteralsOfEveryAsciiByte) {
  const auto expected_escape = [](unsigned b) -> std::string {
    switch (b) {
      case '"': return "\\\"";
      case '\\': return "\\\\";
      case 0x08: return "\\b";
      case 0x09: return "\\t";
      case 0x0a: return "\\n";
      case 0x0c: return "\\f";
      case 0x0d: return "\\r";
      default: break;
    }
    if (b < 0x20) return fmt::format("\\u{:04x}", b);
    return std::string(1, static_cast<char>(b));
  };
  for (unsigned b = 0; b < 0x80; ++b) {
    // Offsets 15, 16 and 17 straddle the first block boundary and 31 is the last byte of the
    // second block. The text has 33 bytes, so one is left over after two full blocks.
    for (const std::size_t at : {0u, 1u, 15u, 16u, 17u, 31u}) {
      std::string text(33, 'a');
      text[at] = static_cast<char>(b);
      std::string literal;
      lex::append_string_literal(literal, text);
      EXPECT_EQ(literal, "\"" + text.substr(0, at) + expected_escape(b) + text.substr(at + 1) + "\"") << b;
      auto back = loomstave_json::parse(literal);
      ASSERT_TRUE(back.has_value()) << b;
      EXPECT_EQ(std::get<std::string>(back->v), text) << b;
    }
  }
  // UTF-8 is written as it stands; the room asked for is never exceeded.
  std::string out = "x";
  lex::append_string_literal(out, "D\u00e9codeur \u2014 \U0001f39b");
  EXPECT_EQ(out, "x\"D\u00e9codeur \u2014 \U0001f39b\"");
  const std::string controls(40, '\x01');
  std::string room(lex::string_literal_room(controls.size()), '?');
  EXPECT_EQ(lex::put_string_literal(room.data(), controls), room.data() + room.size());
}

// The lengths count digits without the sign, so "-12]" has int_len 2 and ends at 3. For Eof the
// position is the end of the text, where another character was still needed.
struct NumberCase {
  std::string_view text;
  lex::NumberEnd::Kind kind;
  std::size_t at;  // the end, or the offending byte
  bool negative = false;
  bool is_float = false;
  std::size_t int_len = 0;
  std::size_t frac_len = 0;
  long exp = 0;
  bool fits = true;
  std::uint64_t mantissa = 0;  // the digits before and after the point as one integer
};

TEST(LexNumbers, ScansTheGrammarExactly) {
  using K = lex::NumberEnd::Kind;
  // Without a fraction the mantissa may go up to 18446744073709551615, the largest 64-bit value,
  // and one more no longer fits. The twenty digits of 1234567890.1234567890 are expected not to
  // fit either, although as one integer they would be below that limit.
  const NumberCase cases[] = {
      {"0", K::Number, 1, false, false, 1, 0, 0, true, 0},
      {"-0", K::Number, 2, true, false, 1, 0, 0, true, 0},
      {"7,", K::Number, 1, false, false, 1, 0, 0, true, 7},
      {"-12]", K::Number, 3, true, false, 2, 0, 0, true, 12},
      {"1.5", K::Number, 3, false, true, 1, 1, 0, true, 15},
      {"-0.025e+3", K::Number, 9, true, true, 1, 3, 3, true, 25},
      {"1234567890.123456789", K::Number, 20, false, true, 10, 9, 0, true, 1234567890123456789u},
      {"1234567890.1234567890", K::Number, 21, false, true, 10, 10, 0, false, 0},
      {"6E-2 ", K::Number, 4, false, true, 1, 0, -2, true, 6},
      {"18446744073709551615", K::Number, 20, false, false, 20, 0, 0, true, 18446744073709551615u},
      {"18446744073709551616", K::Number, 20, false, false, 20, 0, 0, false, 0},
      {"9999999999999999999", K::Number, 19, false, false, 19, 0, 0, true, 9999999999999999999u},
      {"123456789012345678901", K::Number, 21, false, false, 21, 0, 0, false, 0},
      {"1e99999999999", K::Number, 13, false, true, 1, 0, 10'000'000, true, 1},
      {"01", K::Invalid, 1},
      {"-", K::Eof, 1},
      {"-x", K::Invalid, 1},
      {"+1", K::Invalid, 0},
      {".5", K::Invalid, 0},
      {"1.", K::Eof, 2},
      {"1.e5", K::Invalid, 2},
      {"1e", K::Eof, 2},
      {"1e+", K::Eof, 3},
      {"1e+x", K::Invalid, 3},
      {"1ex", K::Invalid, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    lex::NumberText t;
    const lex::NumberEnd end = lex::scan_number(c.text.data(), 0, c.text.size(), t);
    EXPECT_EQ(end.kind, c.kind);
    EXPECT_EQ(end.at, c.at);
    if (c.kind != K::Number) continue;
    EXPECT_EQ(t.negative, c.negative);
    EXPECT_EQ(t.is_float, c.is_float);
    EXPECT_EQ(t.int_len, c.int_len);
    EXPECT_EQ(t.frac_len, c.frac_len);
    // A huge exponent is not kept exactly: for 1e99999999999 the scan has only to reach kExpCap.
    // The value in the table just selects this branch.
    if (c.exp < 1'000'000) {
      EXPECT_EQ(t.exp, c.exp);
    } else {
      EXPECT_GE(t.exp, lex::NumberText::kExpCap);
    }
    EXPECT_EQ(t.fits, c.fits);
    if (c.fits) {
      EXPECT_EQ(t.mantissa, c.mantissa);
    }
  }
}

// The conversion gives the double nearest the text, as the C library's strtod
// does; beyond the range of a double it fails, below it gives a signed zero.
TEST(LexNumbers, NearestDouble) {
  // Several texts sit on rounding edges. 9007199254740993 is 2^53 + 1, halfway between two
  // doubles, and the long 1.000… text is exactly 1 + 2^-53; both ties go to the even neighbour.
  // Others have more digits than a 64-bit mantissa holds, or reach the smallest subnormal.
  for (const std::string_view text : {
           "0",
           "-0",
           "0.1",
           "-2.5e-3",
           "1e22",
           "1e23",
           "123456789012345",
           "1234567890123456",
           "9007199254740993",
           "0.30000000000000004",
           "2.2250738585072014e-308",
           "4.9e-324",
           "5e-324",
           "1.7976931348623157e308",
           "1e-400",
           "-1e-400",
           "0.000000000000000000000000000001e30",
           "123456789012345678901234567890",
           "1.00000000000000011102230246251565404236316680908203125",
           "0."
           "0000000000"
           "0000000000"
           "0000000000"
           "1",
           "100000000000000000000000e-23",
       }) {
    SCOPED_TRACE(text);
    lex::NumberText t;
    const lex::NumberEnd end = lex::scan_number(text.data(), 0, text.size(), t);
    ASSERT_EQ(end.kind, lex::NumberEnd::Kind::Number);
    // Starting from a nonzero value shows that a zero result was really written.
    double got = 1;
    ASSERT_TRUE(lex::to_double(text.data(), 0, end.at, t, got));
    const double want = std::strtod(std::string(text).c_str(), nullptr);
    EXPECT_EQ(got, want);
    // Minus zero compares equal to zero, so the sign needs its own check.
    EXPECT_EQ(std::signbit(got), std::signbit(want));
  }
  // 1.8e308 is just above the largest double. In the last text the exponent 300 alone would be in
  // range, but the zeros before it push the value past the limit.
  for (const std::string_view text : {"1e309", "-1e309", "1.8e308",
                                      "1"
                                      "000000000000000000000000000000e300"}) {
    lex::NumberText t;
    const lex::NumberEnd end = lex::scan_number(text.data(), 0, text.size(), t);
    double got = 0;
    EXPECT_FALSE(lex::to_double(text.data(), 0, end.at, t, got)) << text;
  }
  const std::string_view zeros = "0.0001e-2";
  lex::NumberText t;
  ASSERT_EQ(lex::scan_number(zeros.data(), 0, zeros.size(), t).kind, lex::NumberEnd::Kind::Number);
  // The scale puts the point just before the first nonzero digit: 0.0001e-2 is 0.1 × 10^-5. The
  // three zeros after the point and the written exponent -2 add up to -5.
  EXPECT_EQ(lex::decimal_scale(zeros.data(), t), -5);
}

// The exponent belongs to the first digit, so 4125 with 2 reads as 4.125 × 10^2, and the sign is
// dropped. The digits describe the stored double: 1234567890123456.7 is held as …456.75 and comes
// out ending in 8.
TEST(LexNumbers, ShortestDigits) {
  const struct {
    double value;
    std::string_view digits;
    int exponent;
  } cases[] = {
      {1.0, "1", 0},
      {-412.5, "4125", 2},
      {0.1, "1", -1},
      {static_cast<double>(0.1f), "10000000149011612", -1},
      {1e16, "1", 16},
      {1.5e-7, "15", -7},
      {5e-324, "5", -324},
      {std::numeric_limits<double>::max(), "17976931348623157", 308},
      {1234567890123456.7, "12345678901234568", 15},
      {187.25, "18725", 2},
  };
  for (const auto& c : cases) {
    const lex::ShortestDigits d = lex::shortest_digits(c.value);
    EXPECT_EQ(std::string_view(d.digits, static_cast<std::size_t>(d.count)), c.digits) << c.value;
    EXPECT_EQ(d.exponent, c.exponent) << c.value;
  }
}

}  // namespace
