/*
 * Checks content hashes, base64 decoding and the reading of assets and hashes from JSON. Digests
 * rest on a chain: the one-call hash is compared with the b3sum helper, then serves as the
 * reference for hashing many inputs at once. Tests of bad input compare complete messages, so they
 * fix which of several faults is reported first and the position it is given. The JSON tests go
 * through a Reader over the text, whose position supplies the line and column of an error.
 */
#include "doc/hash.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <span>
#include <string>
#include <vector>

namespace {

using loomstave_doc::Asset;
using loomstave_doc::AssetKind;
using loomstave_doc::BadHash;
using loomstave_doc::Bytes;
using loomstave_doc::Hash;
using AssetHash = Hash<AssetKind>;

using loomstave_test::hex_of;

// Adds a form for whole digests beside the imported one that takes a pointer and a length; the
// call inside picks the imported one by its two arguments.
std::string hex_of(const loomstave_doc::HashBytes& bytes) { return hex_of(bytes.data(), bytes.size()); }

using loomstave_test::b3sum;

TEST(Hash, DisplayAndParseRoundTrip) {
  AssetHash h;
  // Each byte equals its index, so a swapped or reversed byte changes the text, and the values
  // below 16 check that leading zeros are kept.
  for (std::size_t i = 0; i < 32; ++i) h.bytes[i] = static_cast<std::uint8_t>(i);
  const std::string text = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  EXPECT_EQ(h.display(), text);
  EXPECT_EQ(AssetHash::parse(text), h);

  std::string upper = text;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a plain char may hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto parsed = AssetHash::parse(upper);
  ASSERT_TRUE(parsed);
  // Upper-case digits are accepted but not remembered: the text form is lower-case whichever way
  // the hash was written.
  EXPECT_EQ(parsed->display(), text);

  EXPECT_FALSE(h.is_zero());
  EXPECT_TRUE(AssetHash{}.is_zero());
  EXPECT_EQ(AssetHash{}.display(), std::string(64, '0'));
}

TEST(Hash, OrdersAsItsText) {
  // The fillers run against the leading bytes: a starts with 00 but ends in ff, so comparing from
  // the wrong end would put it last. The f0 in c would sort first if bytes were compared as signed
  // numbers.
  const auto a = *AssetHash::parse("00" + std::string(62, 'f'));
  const auto b = *AssetHash::parse("0f" + std::string(62, '0'));
  const auto c = *AssetHash::parse("f0" + std::string(62, '0'));
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(a.display(), b.display());
}

TEST(Hash, ParseErrors) {
  std::string z = std::string(64, 'a');
  // Position 10 is the first digit of a pair, while the 'g' at position 5 below is the second
  // digit of one, so both halves of a byte are checked.
  z[10] = 'z';
  std::string c3_in_64 = std::string(64, 'a');
  c3_in_64[7] = '\xc3';
  std::string second_of_pair = std::string(64, 'a');
  second_of_pair[5] = 'g';
  std::string newline = std::string(64, 'a');
  newline[0] = '\n';
  std::string quote = std::string(64, 'a');
  quote[3] = '\'';
  std::string nul = std::string(64, 'a');
  // A std::string keeps the NUL as an ordinary character, so the text is still 64 long and the
  // fault reported is the character, not the length.
  nul[1] = '\0';
  // Printable characters are quoted as they are, the newline, quote and NUL are escaped, and a
  // byte outside ASCII is given as a hex number.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {std::string(63, 'a'), "expected 64 hex bytes, received 63"},
      {std::string(65, 'a'), "expected 64 hex bytes, received 65"},
      {"", "expected 64 hex bytes, received 0"},
      // Length is checked first: a two-byte character makes the text 65 bytes.
      {std::string(63, 'a') + "\xc3\xa9", "expected 64 hex bytes, received 65"},
      {z, "invalid hex character: 'z'"},
      {second_of_pair, "invalid hex character: 'g'"},
      {c3_in_64, "invalid hex character: 0xc3"},
      {newline, "invalid hex character: '\\n'"},
      {quote, "invalid hex character: '\\''"},
      {nul, "invalid hex character: '\\0'"},
      {std::string(63, 'a') + "x", "invalid hex character: 'x'"},
  };
  for (const auto& c : cases) {
    auto r = AssetHash::parse(c.text);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().display(), c.message);
  }
}

TEST(Blake3, MatchesB3sum) {
  std::string big(1 << 20, '\0');
  // The first term alone would repeat every 256 bytes and make all 1024-byte chunks alike. Adding
  // i / 251 breaks that period, so chunks taken in the wrong order change the digest.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 31 + i / 251) & 0xff);
  // The lengths are none, three, one byte more than BLAKE3's chunk of 1024, and a full mebibyte,
  // which needs many chunks joined in a tree.
  for (const std::string& input : {std::string(), std::string("abc"), std::string(1025, 'x'), big}) {
    const auto expected = b3sum(input);
    EXPECT_EQ(hex_of(loomstave_doc::blake3(std::string_view(input))), expected) << input.size();
    EXPECT_EQ(AssetHash::of(std::string_view(input)).display(), expected);

    // Incremental hashing over uneven pieces gives the same digest.
    loomstave_doc::Blake3 h;
    std::size_t at = 0;
    // Pieces grow as 1, 4, 13, 40, 121, 364 and so on, so they rarely end on a block boundary. For
    // 1025 bytes those six cover 543, and the last piece is cut to the remaining 482. With empty
    // input the loop doesn't run, and finalize() must give the digest without any update.
    for (std::size_t piece = 1; at < input.size(); piece = piece * 3 + 1) {
      const auto n = std::min(piece, input.size() - at);
      h.update(std::string_view(input).substr(at, n));
      at += n;
    }
    EXPECT_EQ(hex_of(h.finalize()), expected);
  }
}

// Bytes that differ between positions and between inputs, so a lane or block
// mix-up changes the digest.
std::string patterned(std::size_t size, std::size_t seed) {
  std::string out(size, '\0');
  // Keeps the low eight bits of the sum. With seed 3 the first bytes are 21, 152 and 27, the last
  // being 283 less 256.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed * 7 + i / 61) & 0xff);
  return out;
}

TEST(Blake3, ManyMatchesOneAtATime) {
  // Every length across the one-chunk limit and into the second chunk, one
  // batch in which lengths of every block count interleave (so groups fill
  // and flush out of input order), and the same inputs one at a time.
  std::vector<std::string> texts;
  // The 2101 inputs start at length 0, and those above 2048 even reach a third chunk. The length
  // is also the seed, so neighbouring inputs differ in more than their last byte.
  for (std::size_t n = 0; n <= 2100; ++n) texts.push_back(patterned(n, n));
  // The views point into the strings, so texts must not grow or change from here on.
  std::vector<std::string_view> views(texts.begin(), texts.end());
  // Results are matched to inputs by index, so the output needs its full size before the call.
  std::vector<loomstave_doc::HashBytes> out(views.size());
  loomstave_doc::blake3_many(views, out);
  for (std::size_t i = 0; i < views.size(); ++i) {
    ASSERT_EQ(hex_of(out[i]), hex_of(loomstave_doc::blake3(views[i]))) << "length " << views[i].size();
  }
  for (std::size_t i = 0; i < views.size(); ++i) {
    loomstave_doc::HashBytes one;
    // A batch of one leaves nothing to group with, which checks an input hashed alone against its
    // result from the big batch.
    loomstave_doc::blake3_many(std::span(&views[i], 1), std::span(&one, 1));
    ASSERT_EQ(hex_of(one), hex_of(out[i])) << "alone, length " << views[i].size();
  }

  // Mixed batches of every size up to beyond the widest kernel, many inputs
  // of one block count among a few others, repeated inputs included.
  for (std::size_t batch = 1; batch <= 40; ++batch) {
    std::vector<std::string> mixed;
    for (std::size_t i = 0; i < batch; ++i) {
      // Four of five inputs have 380 to 382 bytes and so fill six 64-byte blocks each. The fifth
      // varies: input 4 has 388 bytes, and input 14 has 1358, more than one chunk.
      const std::size_t size = i % 5 == 4 ? (i * 97) % 1500 : 380 + i % 3;
      // Every seventh input falls back to seed 0, which makes input 6 an exact repeat of input 0:
      // both have 380 bytes.
      mixed.push_back(patterned(size, i % 7 == 6 ? 0 : i));
    }
    std::vector<std::string_view> mv(mixed.begin(), mixed.end());
    std::vector<loomstave_doc::HashBytes> got(mv.size());
    loomstave_doc::blake3_many(mv, got);
    for (std::size_t i = 0; i < mv.size(); ++i) {
      ASSERT_EQ(hex_of(got[i]), hex_of(loomstave_doc::blake3(mv[i]))) << "batch " << batch << " input " << i;
    }
  }
}

TEST(Blake3, ManyMatchesB3sum) {
  std::vector<std::string> texts;
  // The first nine lengths sit on and beside the block and chunk limits of 64 and 1024 bytes. The
  // 17 inputs added next share one length but not their content.
  for (std::size_t n : {0u, 1u, 63u, 64u, 65u, 384u, 1023u, 1024u, 1025u}) texts.push_back(patterned(n, 3));
  for (int i = 0; i < 17; ++i) texts.push_back(patterned(384, static_cast<std::size_t>(i)));
  std::vector<std::string_view> views(texts.begin(), texts.end());
  std::vector<loomstave_doc::HashBytes> out(views.size());
  loomstave_doc::blake3_many(views, out);
  // Covers the nine lengths at indexes 0 to 8, then the first and last of the 17 equal-sized
  // inputs, at 9 and 25.
  for (std::size_t i : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 25u}) {
    EXPECT_EQ(hex_of(out[i]), b3sum(texts[i])) << "input " << i << ", length " << texts[i].size();
  }
}

TEST(Blake3, SimdKernelsAreLinked) {
#if defined(__x86_64__)
  // Every x86-64 processor has SSE2, so a degree of 1 there would mean that only the portable code
  // is in use. Digests would still be right, which is why no other test would notice. Elsewhere 1
  // is allowed.
  EXPECT_GT(loomstave_doc::blake3_simd_degree(), 1u);
#else
  EXPECT_GE(loomstave_doc::blake3_simd_degree(), 1u);
#endif
}

TEST(Base64, Decodes) {
  // Byte strings that contain NUL are given with a length, as they would otherwise end early. The
  // last case uses the symbols for 62 and 63: four groups of six bits, 111110 and 111111 in turn,
  // make fb ff bf.
  const struct {
    std::string text;
    std::string bytes;
  } cases[] = {
      {"", ""},
      {"AAE=", std::string("\x00\x01", 2)},
      {"AA==", std::string("\x00", 1)},
      {"AAAA", std::string(3, '\0')},
      {"aGVsbG8=", "hello"},
      {"aGVsbG8h", "hello!"},
      {"aGVsbA==", "hell"},
      {"+/+/", "\xfb\xff\xbf"},
  };
  for (const auto& c : cases) {
    auto r = loomstave_doc::base64_decode(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(std::string(r->begin(), r->end()), c.bytes) << c.text;
  }
}

TEST(Base64, Errors) {
  // Symbols are reported by character code, so 61 is the equals sign, and offsets count from zero.
  // "AB==" fails because one byte uses only the top two bits of the B and its lower four are not
  // zero. Rejecting such leftovers leaves one accepted spelling for given bytes.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"AA E", "Invalid symbol 32, offset 2."},
      {"AAE\n", "Invalid symbol 10, offset 3."},
      // The padding is no longer in the final group once a byte follows it.
      {"AAE=\n", "Invalid symbol 61, offset 3."},
      {"AA-_", "Invalid symbol 45, offset 2."},
      {"A=AA", "Invalid symbol 61, offset 1."},
      {"=AAA", "Invalid symbol 61, offset 0."},
      {"AA=A", "Invalid symbol 61, offset 2."},
      {"A===", "Invalid symbol 61, offset 1."},
      {"AA==AAAA", "Invalid symbol 61, offset 2."},
      {"AAA==", "Invalid symbol 61, offset 3."},
      {"AAAA=", "Invalid symbol 61, offset 4."},
      {"AAAA====", "Invalid symbol 61, offset 4."},
      // A bad symbol wins over a bad length, which wins over bad padding.
      {"A*", "Invalid symbol 42, offset 1."},
      {"A", "Invalid input length: 1"},
      {"AAAAA", "Invalid input length: 5"},
      {"AAE", "Invalid padding"},
      {"AA", "Invalid padding"},
      {"AA=", "Invalid padding"},
      {"AAAAAA", "Invalid padding"},
      {"AB==", "Invalid last symbol 66, offset 1."},
      {"AAF=", "Invalid last symbol 70, offset 2."},
      {"AAAAAB==", "Invalid last symbol 66, offset 5."},
  };
  for (const auto& c : cases) {
    auto r = loomstave_doc::base64_decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

// Success comes back as "ok" so that wrongly accepted input shows up as a plain text mismatch, and
// error() is asked for only when there is one.
std::string read_asset_error(std::string_view json) {
  std::string scratch;
  loomstave_json::Reader reader(json);
  auto r = loomstave_doc::read_asset(reader, scratch);
  if (r) return "ok";
  return r.error().display();
}

TEST(Asset, ReadsBothFormatsAndEncodings) {
  // A string means base64 for png but the source text itself for svg, while an array lists the
  // bytes in both. The svg case with accents writes the same letter once as a JSON escape and once
  // directly; both must become c3 a9.
  const struct {
    std::string json;
    Asset::Format format;
    std::string bytes;
  } cases[] = {
      {R"({"png":"AAE="})", Asset::Format::Png, std::string("\x00\x01", 2)},
      {R"({"png":""})", Asset::Format::Png, ""},
      {R"({"png":[]})", Asset::Format::Png, ""},
      {R"({"png":[0, 255, 7]})", Asset::Format::Png, std::string("\x00\xff\x07", 3)},
      {R"({ "svg" : "<svg/>" })", Asset::Format::Svg, "<svg/>"},
      {R"({"svg":[60,115]})", Asset::Format::Svg, "<s"},
      {R"({"svg":"\u00e9\n\"é"})", Asset::Format::Svg, "\xc3\xa9\n\"\xc3\xa9"},
      {R"({"svg":""})", Asset::Format::Svg, ""},
  };
  for (const auto& c : cases) {
    std::string scratch;
    loomstave_json::Reader reader(c.json);
    auto r = loomstave_doc::read_asset(reader, scratch);
    ASSERT_TRUE(r) << c.json << ": " << r.error().display();
    EXPECT_EQ(r->format, c.format) << c.json;
    // Even an asset without content must have a byte buffer, and the next line reads through the
    // pointer, so a null has to stop the test.
    ASSERT_NE(r->bytes, nullptr);
    EXPECT_EQ(std::string(r->bytes->begin(), r->bytes->end()), c.bytes) << c.json;
    EXPECT_TRUE(reader.finish()) << c.json;
  }
}

TEST(Asset, Errors) {
  // Columns count from 1. A bad string or key is reported at its closing quote, a value of the
  // wrong type at its first character, and a number out of range at its last digit: in [1,256] the
  // 256 fills columns 11 to 13, and the error is at 13.
  const struct {
    std::string json;
    std::string message;
  } cases[] = {
      {R"({"gif":"AAAA"})", "unknown variant `gif`, expected `svg` or `png` at line 1 column 6"},
      {R"("png")", "invalid type: unit variant, expected newtype variant at line 1 column 5"},
      {R"("gif")", "unknown variant `gif`, expected `svg` or `png` at line 1 column 5"},
      {"5", "expected value at line 1 column 1"},
      {" null", "expected value at line 1 column 2"},
      {"[1]", "expected value at line 1 column 1"},
      {"true", "expected value at line 1 column 1"},
      {"{}", "invalid length 0, expected map containing 1 entry at line 1 column 2"},
      {R"({"png":"","svg":""})", "invalid length 2, expected map containing 1 entry at line 1 column 15"},
      {R"({"png":5})",
       "invalid type: integer `5`, expected a byte string, base64 text, or a sequence of bytes at line 1 column 8"},
      {R"({"svg":{}})",
       "invalid type: map, expected a byte string, source text, or a sequence of bytes at line 1 column 8"},
      {R"({"png":[1,256]})", "invalid value: integer `256`, expected u8 at line 1 column 13"},
      {R"({"svg":[-1]})", "invalid value: integer `-1`, expected u8 at line 1 column 10"},
      {R"({"svg":[1.5]})", "invalid type: floating point `1.5`, expected u8 at line 1 column 9"},
      {R"({"png":"AAE"})", "Invalid padding at line 1 column 12"},
      {R"({"png":"AA E"})", "Invalid symbol 32, offset 2. at line 1 column 13"},
      {R"({"png":"AAE=" x})", "expected `,` or `}` at line 1 column 15"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_asset_error(c.json), c.message) << c.json;
}

TEST(Hash, ReadsFromJson) {
  const std::string text(64, 'A');
  std::string scratch;
  {
    const std::string json = "\"" + text + "\"";
    loomstave_json::Reader reader(json);
    auto h = loomstave_doc::read_hash<AssetKind>(reader, scratch);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->display(), std::string(64, 'a'));
  }
  const struct {
    std::string json;
    // The second text begins with a space, so the opening quote is at column 2, the 64 characters
    // end at 66 and the closing quote is at 67.
    std::string message;
  } cases[] = {
      {"\"abc\"", "expected 64 hex bytes, received 3 at line 1 column 5"},
      {" \"" + std::string(63, 'a') + "q\"", "invalid hex character: 'q' at line 1 column 67"},
      {"7", "invalid type: integer `7`, expected a string at line 1 column 1"},
  };
  for (const auto& c : cases) {
    loomstave_json::Reader reader(c.json);
    auto h = loomstave_doc::read_hash<AssetKind>(reader, scratch);
    ASSERT_FALSE(h) << c.json;
    EXPECT_EQ(h.error().display(), c.message);
  }
  // As a map key, the error sits at the key's closing quote.
  const std::string json = R"({"xyz": 1})";
  loomstave_json::Reader reader(json);
  // The order matters: the key has to be the last thing read when hash_from_key runs, because the
  // error position comes from the reader and not from the key's text.
  ASSERT_TRUE(reader.begin_object());
  auto key = reader.key(scratch);
  // Both layers of key must be set before **key can be used.
  ASSERT_TRUE(key && *key);
  auto h = loomstave_doc::hash_from_key<AssetKind>(reader, **key);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().display(), "expected 64 hex bytes, received 3 at line 1 column 6");
}

}  // namespace
