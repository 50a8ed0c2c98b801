/*
 * Checks a pull-style JSON reader and its text helpers against tables of input and expected
 * result. The error tests compare the displayed message, so wording, line and column are all
 * pinned. The reading tests move one cursor through nested containers in the order the calls
 * require: open a container, ask for a key or element, read or skip its value, and finish at the
 * end. The later tests run a short route and a general route over the same text and demand equal
 * results.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "support/shape_reference.hpp"

namespace {

using loomstave_json::Number;
using loomstave_json::Reader;

// Turns either outcome of a whole-document parse into one string, so that a table can hold a
// success beside the failures.
std::string parse_error(std::string_view text) {
  auto r = loomstave_json::parse(text);
  if (r) return "accepted";
  return r.error().display();
}

struct Case {
  std::string_view text;
  std::string_view error;
};

// Every syntax error, placed at the offending byte (or the end of the text).
TEST(JsonReaderErrors, SyntaxMessagesAndPositions) {
  using namespace std::string_view_literals;
  const Case cases[] = {
      {""sv, "EOF while parsing a value at line 1 column 0"},
      {"   "sv, "EOF while parsing a value at line 1 column 3"},
      {"x"sv, "expected value at line 1 column 1"},
      {"1 2"sv, "trailing characters at line 1 column 3"},
      {"1\nx"sv, "trailing characters at line 2 column 1"},
      {"\n\n  @"sv, "expected value at line 3 column 3"},
      {"/* c */ 1"sv, "expected value at line 1 column 1"},
      {"\xef\xbb\xbf"
       "1"sv,
       "expected value at line 1 column 1"},
      {"\f1"sv, "expected value at line 1 column 1"},
      {"NaN"sv, "expected value at line 1 column 1"},
      {"-Infinity"sv, "invalid number at line 1 column 2"},
      {"tru"sv, "EOF while parsing a value at line 1 column 3"},
      {"trUe"sv, "expected ident at line 1 column 3"},
      {"[1,]"sv, "trailing comma at line 1 column 4"},
      {"[\n1,\n]"sv, "trailing comma at line 3 column 1"},
      {"[,1]"sv, "expected value at line 1 column 2"},
      {"[1 2]"sv, "expected `,` or `]` at line 1 column 4"},
      {"["sv, "EOF while parsing a list at line 1 column 1"},
      {"[1"sv, "EOF while parsing a list at line 1 column 2"},
      {"[1,"sv, "EOF while parsing a value at line 1 column 3"},
      {"[1]]"sv, "trailing characters at line 1 column 4"},
      {"{"sv, "EOF while parsing an object at line 1 column 1"},
      {"{1:2}"sv, "key must be a string at line 1 column 2"},
      {"{\"a\" 1}"sv, "expected `:` at line 1 column 6"},
      {"{\"a\""sv, "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":"sv, "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1,}"sv, "trailing comma at line 1 column 8"},
      {"{\"a\":1 \"b\":2}"sv, "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,"sv, "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":1"sv, "EOF while parsing an object at line 1 column 6"},
      {"\"abc"sv, "EOF while parsing a string at line 1 column 4"},
      {"\"a\\"sv, "EOF while parsing a string at line 1 column 3"},
      {"\"a\\x\""sv, "invalid escape at line 1 column 4"},
      {"\"\\'\""sv, "invalid escape at line 1 column 3"},
      {"\"\\u12G4\""sv, "invalid escape at line 1 column 6"},
      {"\"\\u12\""sv, "EOF while parsing a string at line 1 column 6"},
      {"\"\\uDC00\""sv, "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\""sv, "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\""sv, "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\""sv, "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\tb\""sv, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\n\""sv, "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\""sv, "invalid unicode code point at line 1 column 2"},
      {"\"\xc0\xaf\""sv, "invalid unicode code point at line 1 column 2"},
      {"\"\xe2\x82\""sv, "invalid unicode code point at line 1 column 4"},
      {"\"\xed\xa0\x80\""sv, "invalid unicode code point at line 1 column 3"},
      {"\"\xf4\x90\x80\x80\""sv, "invalid unicode code point at line 1 column 3"},
      {"\"\xe2\x82"sv, "EOF while parsing a string at line 1 column 3"},
      {"\xc3\xa9"sv, "expected value at line 1 column 1"},
      {"01"sv, "invalid number at line 1 column 2"},
      {"-01"sv, "invalid number at line 1 column 3"},
      {"+1"sv, "expected value at line 1 column 1"},
      {".5"sv, "expected value at line 1 column 1"},
      {"-"sv, "EOF while parsing a value at line 1 column 1"},
      {"-a"sv, "invalid number at line 1 column 2"},
      {"1."sv, "EOF while parsing a value at line 1 column 2"},
      {"1.e5"sv, "invalid number at line 1 column 3"},
      {"1e"sv, "EOF while parsing a value at line 1 column 2"},
      {"1e+x"sv, "invalid number at line 1 column 4"},
      {"[1e400]"sv, "number out of range at line 1 column 6"},
      {"-1e400"sv, "number out of range at line 1 column 6"},
      {"0.0000001e316"sv, "number out of range at line 1 column 13"},
      {"0.0000001e315"sv, "accepted"},
  };
  // The last two rows lie on either side of the largest double: 0.0000001e316 is 1e309 and
  // overflows, 0.0000001e315 is 1e308 and fits. The range has to be judged on the whole number,
  // since an exponent of 315 alone looks too large.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << "text: " << c.text;
}

TEST(JsonReaderErrors, DepthLimit) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(parse_error(ok), "accepted");
  // The `{` after 127 open brackets would be level 128, so the error falls on that byte, before
  // the member inside matters. Objects and arrays share one count.
  const std::string deep = std::string(127, '[') + "{\"a\":" + "1}" + std::string(127, ']');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 128");
  // Skipping counts levels from the reader's current depth the same way.
  const std::string very_deep(200, '[');
  // This reader has opened nothing yet, so skip() fails at the 128th bracket and never gets as far
  // as the missing closers.
  Reader r(very_deep);
  EXPECT_EQ(r.skip().error().display(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReaderErrors, SkipValidatesEverything) {
  using namespace std::string_view_literals;
  // skip() hands back no value, yet faults deep inside containers must still surface. In the first
  // row the `]` at column 13 is the byte that breaks `tru`; in the second the bad escape sits in a
  // key.
  const Case cases[] = {
      {"[1,{\"a\":[tru]}]"sv, "expected ident at line 1 column 13"},
      {"{\"a\\q\":1}"sv, "invalid escape at line 1 column 5"},
      {"[\"\xff\"]"sv, "invalid unicode code point at line 1 column 3"},
      {"[1e999]"sv, "number out of range at line 1 column 6"},
      {"{\"a\":[1,2,]}"sv, "trailing comma at line 1 column 11"},
      {"[[]"sv, "EOF while parsing a list at line 1 column 3"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    auto st = r.skip();
    ASSERT_FALSE(st.has_value()) << c.text;
    EXPECT_EQ(st.error().display(), c.error) << c.text;
  }
  // White space before, inside and after the value must be accepted. skip() covers one value;
  // finish() then confirms that nothing but white space is left.
  Reader r("  {\"a\": [1, -2.5e-3, \"x\\u00e9\", {\"b\": null}], \"c\": true} \r\n");
  EXPECT_TRUE(r.skip().has_value());
  EXPECT_TRUE(r.finish().has_value());
}

// Skipping with any number taken: only the range goes; the syntax of numbers
// and of everything else is still checked, at the same places.
TEST(JsonReaderErrors, SkipTakingAnyNumber) {
  using namespace std::string_view_literals;
  using Numbers = Reader::Numbers;
  // Where the two results differ, the text holds a number too large for a double. `[1e400,]` stops
  // at the last digit, column 6, when the range is checked; with any number taken the reader goes
  // on to the trailing comma, reported at the `]` in column 8. Malformed numbers give the same
  // error in both modes.
  const struct {
    std::string_view text;
    std::string_view in_range;
    std::string_view any;
  } cases[] = {
      {"[1e999]"sv, "number out of range at line 1 column 6", "ok"},
      {"{\"a\":[-1e400,{\"b\":1.5e99999}]}"sv, "number out of range at line 1 column 12", "ok"},
      {"1"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"sv,
       "number out of range at line 1 column 409", "ok"},
      {"[1e]"sv, "invalid number at line 1 column 4", "invalid number at line 1 column 4"},
      {"[-]"sv, "invalid number at line 1 column 3", "invalid number at line 1 column 3"},
      {"[01]"sv, "invalid number at line 1 column 3", "invalid number at line 1 column 3"},
      {"[1e400,]"sv, "number out of range at line 1 column 6", "trailing comma at line 1 column 8"},
  };
  for (const auto& c : cases) {
    for (const Numbers numbers : {Numbers::InRange, Numbers::Any}) {
      Reader r(c.text);
      const auto st = r.skip(numbers);
      const std::string got = st ? std::string("ok") : st.error().display();
      EXPECT_EQ(got, numbers == Numbers::Any ? c.any : c.in_range) << c.text;
    }
  }
}

// Wrong JSON types at the value's first byte, read whole so syntax errors win;
// values that do not fit at their last byte.
TEST(JsonReaderErrors, TypedReaders) {
  struct TypedCase {
    std::string_view text;
    int reader;  // 0 u32, 1 u64, 2 i64, 3 i32, 4 string, 5 boolean, 6 struct
    std::string_view error;
  };
  // A wrong type points at the first byte, an integer outside the range at its last: `5000000000`
  // has ten bytes, so column 10. 9223372036854775808 still fits 64 bits unsigned, so i64 calls it
  // an integer out of range, while 18446744073709551616 has become a floating point and is a type
  // mismatch. `-0` is a floating point too, which keeps its sign. Faults in the text come first:
  // `1e400` reports its range, not its type.
  const TypedCase cases[] = {
      {"5000000000", 0, "invalid value: integer `5000000000`, expected u32 at line 1 column 10"},
      {"-1", 0, "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"1.0", 0, "invalid type: floating point `1.0`, expected u32 at line 1 column 1"},
      {"1e3", 0, "invalid type: floating point `1000.0`, expected u32 at line 1 column 1"},
      {"-0", 0, "invalid type: floating point `-0.0`, expected u32 at line 1 column 1"},
      {"  \"x\"", 0, "invalid type: string \"x\", expected u32 at line 1 column 3"},
      {"\"a\\tb\"", 0, "invalid type: string \"a\\tb\", expected u32 at line 1 column 1"},
      {"\"a\\qb\"", 0, "invalid escape at line 1 column 4"},
      {"true", 1, "invalid type: boolean `true`, expected u64 at line 1 column 1"},
      {"null", 1, "invalid type: null, expected u64 at line 1 column 1"},
      {"[1]", 1, "invalid type: sequence, expected u64 at line 1 column 1"},
      {"\n {}", 1, "invalid type: map, expected u64 at line 2 column 2"},
      {"18446744073709551616", 1,
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 1"},
      {"1e400", 1, "number out of range at line 1 column 5"},
      {"9223372036854775808", 2, "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"-9223372036854775809", 2,
       "invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 column 1"},
      {"2147483648", 3, "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
      {"-2147483649", 3, "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
      {"12", 4, "invalid type: integer `12`, expected a string at line 1 column 1"},
      {"-1.5", 5, "invalid type: floating point `-1.5`, expected a boolean at line 1 column 1"},
      {"[1]", 6, "invalid type: sequence, expected struct Content at line 1 column 1"},
      {"false", 6, "invalid type: boolean `false`, expected struct Content at line 1 column 1"},
      {"", 6, "EOF while parsing a value at line 1 column 0"},
      {"?", 6, "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    std::string scratch;
    loomstave_json::Error e;
    // error() is taken without testing the result first, so a row belongs in this table only if
    // its call fails.
    switch (c.reader) {
      case 0: e = r.u32().error(); break;
      case 1: e = r.u64().error(); break;
      case 2: e = r.i64().error(); break;
      case 3: e = r.i32().error(); break;
      case 4: e = r.string(scratch).error(); break;
      case 5: e = r.boolean().error(); break;
      default: e = r.begin_object("struct Content").error(); break;
    }
    EXPECT_EQ(e.display(), c.error) << c.text;
  }
}

TEST(JsonReader, IntegerAndFloatBounds) {
  EXPECT_EQ(*Reader("18446744073709551615").u64(), 18446744073709551615u);
  EXPECT_EQ(*Reader("4294967295").u32(), 4294967295u);
  EXPECT_EQ(*Reader("-9223372036854775808").i64(), INT64_MIN);
  EXPECT_EQ(*Reader("9223372036854775807").i64(), INT64_MAX);
  EXPECT_EQ(*Reader("-2147483648").i32(), INT32_MIN);
  EXPECT_EQ(*Reader("0").u32(), 0u);
  EXPECT_EQ(*Reader("7").f64(), 7.0);
  EXPECT_EQ(*Reader("-3").f64(), -3.0);
  EXPECT_EQ(*Reader("0.1").f64(), 0.1);
  EXPECT_EQ(*Reader("1E2").f64(), 100.0);
  EXPECT_EQ(*Reader("1.7976931348623157e308").f64(), 1.7976931348623157e308);
  EXPECT_EQ(*Reader("4.9e-324").f64(), 4.9e-324);
  // Below the smallest double: the nearest double is zero, not an error.
  auto tiny = Reader("-1e-400").f64();
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ(*tiny, 0.0);
  // -0.0 compares equal to 0.0, so the sign has to be tested separately.
  EXPECT_TRUE(std::signbit(*tiny));
  // Long mantissas still round to the nearest double.
  EXPECT_EQ(*Reader("0.299999999999999988897769753748434595763683319091796875000001").f64(), 0.3);
  const std::string big = "1" + std::string(400, '0');
  EXPECT_EQ(Reader(big).f64().error().message, "number out of range");
}

TEST(JsonReader, PullInterfaceAndPositions) {
  const std::string_view text = "{\"b\": [1, \"x\"], \"a\\u0041\": {\"k\": 2}, \"b\": 3}";
  // The reader works on the caller's bytes, as the pointer check below shows, so the text must
  // outlive both the reader and the views into it.
  Reader r(text);
  std::string scratch;
  ASSERT_TRUE(r.begin_object().has_value());
  auto k = r.key(scratch);
  // key() answers on two levels: the outer one says whether reading worked, the inner one whether
  // there was a key. Both are tested before the double dereference, because the end of an object
  // is a success without a key.
  ASSERT_TRUE(k && *k);
  EXPECT_EQ(**k, "b");
  EXPECT_EQ(k->value().data(), text.data() + 2);  // a view, not a copy
  ASSERT_TRUE(r.begin_array().has_value());
  // element() says whether another element follows; its value must be read before the next call.
  // After the false answer further down the array is closed, and key() carries on in the outer
  // object.
  ASSERT_TRUE(*r.element());
  EXPECT_EQ(*r.u32(), 1u);
  ASSERT_TRUE(*r.element());
  std::string s2;
  EXPECT_EQ(*r.string(s2), "x");
  EXPECT_FALSE(*r.element());
  k = r.key(scratch);
  ASSERT_TRUE(k && *k);
  EXPECT_EQ(**k, "aA");
  // The escape makes the decoded key differ from its spelling in the text, so its bytes live in
  // scratch. Such a view must not be used once scratch has been written again.
  EXPECT_EQ(k->value().data(), scratch.data());
  // A rule broken by a key: at the key's closing quote.
  EXPECT_EQ(r.error_on_value("bad key").display(), "bad key at line 1 column 25");
  ASSERT_TRUE(r.skip().has_value());
  k = r.key(scratch);
  ASSERT_TRUE(k && *k);
  EXPECT_EQ(r.error_on_value("duplicate field `b`").display(), "duplicate field `b` at line 1 column 40");
  EXPECT_EQ(*r.u64(), 3u);
  // Offsets count bytes from 0 and the end is one past the last byte: the 3 is byte 42, which as a
  // column would be 43.
  EXPECT_EQ(r.value_start(), 42u);
  EXPECT_EQ(r.value_end(), 43u);
  k = r.key(scratch);
  ASSERT_TRUE(k);
  EXPECT_FALSE(*k);
  EXPECT_EQ(r.error_here("missing field `c`").display(), "missing field `c` at line 1 column 44");
  EXPECT_TRUE(r.finish().has_value());

  // Surplus element of a record in array form.
  Reader a("[1, 2,\n  3]");
  ASSERT_TRUE(a.begin_array().has_value());
  ASSERT_TRUE(*a.element());
  ASSERT_TRUE(a.skip());
  ASSERT_TRUE(*a.element());
  ASSERT_TRUE(a.skip());
  // element() announces the third element without reading it, so error_at_next() can point at its
  // first byte, past the newline and two spaces.
  ASSERT_TRUE(*a.element());
  EXPECT_EQ(a.error_at_next("trailing characters").display(), "trailing characters at line 2 column 3");
  // A value that breaks a rule: at its last byte.
  Reader v(" \"abc\" ");
  ASSERT_TRUE(v.string(scratch));
  EXPECT_EQ(v.error_on_value("bad").display(), "bad at line 1 column 6");

  Reader n("null 1");
  // The first call consumes the null. The second finds a number, answers false and leaves it in
  // place for u64().
  EXPECT_TRUE(*n.null_if_present());
  EXPECT_FALSE(*n.null_if_present());
  EXPECT_EQ(*n.u64(), 1u);
  EXPECT_EQ(*Reader(" \t\r\n[]").peek(), loomstave_json::Type::Array);
}

// key_is takes a key only when it is written exactly as the name, right at
// the cursor, and then leaves the reader as key() would; otherwise it takes
// nothing and key() reads the key as before.
TEST(JsonReader, KeyIsTakesOnlyTheExactSpelling) {
  struct KeyCase {
    std::string_view text;
    std::vector<std::pair<std::string_view, bool>> steps;  // the name tried at each key, and whether it is taken
  };
  // A false does not mean that the key is absent: `{ "pin":1}` has it, but the space keeps it off
  // the cursor. The second step of that row then meets the closing brace. `pins` and `pi` check
  // that a longer and a shorter key are not taken for `pin`, and `{"pin"` that the colon is needed
  // as well.
  const std::vector<KeyCase> cases = {
      {R"({"pin":1,"x":[2]})", {{"pin", true}, {"x", true}, {"y", false}}},
      {R"({ "pin":1})", {{"pin", false}, {"pin", false}}},
      {R"({"pin" :1})", {{"pin", false}}},
      {R"({"p\u0069n":1})", {{"pin", false}}},
      {R"({"pins":1,"pi":2})", {{"pin", false}, {"pin", false}}},
      {R"({"pin":1 ,"x":2})", {{"pin", true}, {"x", false}}},
      {R"({"pin":1,)", {{"pin", true}, {"x", false}}},
      {R"({"pin")", {{"pin", false}}},
      {R"({"pin":{"pin":1},"pin":2})", {{"pin", true}, {"pin", true}}},
      {R"({})", {{"pin", false}}},
  };
  for (const KeyCase& c : cases) {
    // Reader a tries key_is() first and falls back to key(); reader b uses key() alone and is the
    // yardstick. Both advance in step, so a refused key_is() that had moved a would show up as a
    // difference.
    Reader a(c.text);
    Reader b(c.text);
    std::string sa;
    std::string sb;
    ASSERT_TRUE(a.begin_object() && b.begin_object()) << c.text;
    for (const auto& [name, taken] : c.steps) {
      const bool hit = a.key_is(name);
      EXPECT_EQ(hit, taken) << c.text << " " << name;
      const auto kb = b.key(sb);
      if (hit) {
        ASSERT_TRUE(kb && *kb) << c.text;
        EXPECT_EQ(**kb, name);
      } else {
        const auto ka = a.key(sa);
        ASSERT_EQ(ka.has_value(), kb.has_value()) << c.text;
        if (!ka) {
          EXPECT_EQ(ka.error().display(), kb.error().display()) << c.text;
          break;
        }
        ASSERT_EQ(ka->has_value(), kb->has_value()) << c.text;
        if (!*ka) break;
        EXPECT_EQ(**ka, **kb) << c.text;
      }
      // Compared before the value is read, so this is the state the key left behind, including
      // where error_on_value() puts a message about it.
      EXPECT_EQ(a.value_start(), b.value_start()) << c.text << " " << name;
      EXPECT_EQ(a.value_end(), b.value_end()) << c.text << " " << name;
      EXPECT_EQ(a.error_on_value("e").display(), b.error_on_value("e").display()) << c.text;
      const auto va = a.skip();
      const auto vb = b.skip();
      ASSERT_EQ(va.has_value(), vb.has_value()) << c.text;
      if (!va) break;
    }
  }
}

TEST(JsonReader, StringDecoding) {
  struct S {
    std::string_view text;
    std::string_view value;
  };
  const S cases[] = {
      {R"("")", ""},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0000")", std::string_view("\0", 1)},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00!")", "\xf0\x9f\x98\x80!"},
      {"\"\xf0\x9f\x98\x80 \xe4\xb8\xad\x7f\"", "\xf0\x9f\x98\x80 \xe4\xb8\xad\x7f"},
      {R"("a long string that crosses the sixteen byte blocks \n and then some")",
       "a long string that crosses the sixteen byte blocks \n and then some"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    // Old content must not leak into the result: a decoder that appended without clearing would
    // put "stale" in front of an escaped string.
    std::string scratch = "stale";
    auto s = r.string(scratch);
    ASSERT_TRUE(s.has_value()) << c.text << ": " << s.error().display();
    EXPECT_EQ(*s, c.value) << c.text;
  }
}

TEST(JsonTexts, FloatText) {
  // These texts are written out without an exponent, and whole numbers keep a `.0` that sets them
  // apart from integers: 1e20 gives a 1 and twenty zeros, 5e-324 gives 323 zeros between the point
  // and the 5.
  EXPECT_EQ(loomstave_json::float_text(1.5), "1.5");
  EXPECT_EQ(loomstave_json::float_text(1.0), "1.0");
  EXPECT_EQ(loomstave_json::float_text(-0.0), "-0.0");
  EXPECT_EQ(loomstave_json::float_text(0.1), "0.1");
  EXPECT_EQ(loomstave_json::float_text(123.456), "123.456");
  EXPECT_EQ(loomstave_json::float_text(1e-7), "0.0000001");
  EXPECT_EQ(loomstave_json::float_text(1e20), "100000000000000000000.0");
  EXPECT_EQ(loomstave_json::float_text(1e300), "1" + std::string(300, '0') + ".0");
  EXPECT_EQ(loomstave_json::float_text(5e-324), "0." + std::string(323, '0') + "5");
  // Widening 0.1f to double keeps the float's rounding error, and the text needs those extra
  // digits to lead back to the same double.
  EXPECT_EQ(loomstave_json::float_text(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(loomstave_json::describe(Number{Number::Kind::Signed, 0, -1, 0}), "integer `-1`");
  EXPECT_EQ(loomstave_json::describe(Number{Number::Kind::Unsigned, 5, 0, 0}), "integer `5`");
  EXPECT_EQ(loomstave_json::describe_float(-2.5), "floating point `-2.5`");
  EXPECT_EQ(loomstave_json::describe_bool(false), "boolean `false`");
  EXPECT_EQ(loomstave_json::describe_string("a\"b"), "string \"a\\\"b\"");
}

TEST(JsonTexts, Quoted) {
  struct Q {
    std::string_view text;
    char quote;
    std::string_view out;
  };
  using namespace std::string_view_literals;
  const Q cases[] = {
      {"abc"sv, '"', R"("abc")"sv},
      {"a\"b'c"sv, '"', R"("a\"b'c")"sv},
      {"'"sv, '\'', R"('\'')"sv},
      {"\""sv, '\'', R"('"')"sv},
      {"\\\t\n\r\0"sv, '"', R"("\\\t\n\r\0")"sv},
      {"\x1b\x7f\x01"sv, '"', R"("\u{1b}\u{7f}\u{1}")"sv},
      {"\xc2\xad|\xe2\x80\xa8|\xe2\x80\xa9"sv, '"', R"("\u{ad}|\u{2028}|\u{2029}")"sv},
      {"\xe2\x80\x8b\xef\xbb\xbf"sv, '"', R"("\u{200b}\u{feff}")"sv},       // format
      {"\xee\x80\x80\xf3\xb0\x80\x80"sv, '"', R"("\u{e000}\u{f0000}")"sv},  // private use
      {"\xcd\xb8\xf4\x8f\xbf\xbf"sv, '"', R"("\u{378}\u{10ffff}")"sv},      // unassigned
      {"\xc3\xa9 \xc2\xa0\xe4\xb8\xad\xf0\x9f\x98\x80/"sv, '"',
       "\"\xc3\xa9 \xc2\xa0\xe4\xb8\xad\xf0\x9f\x98\x80/\""sv},  // printable, kept
      {"a\xffz"sv, '"', R"("a\u{fffd}z")"sv},
  };
  for (const auto& c : cases) EXPECT_EQ(loomstave_json::quoted(c.text, c.quote), c.out) << c.text;
}

}  // namespace

namespace {

// Reads `{"key": integer}` through the typed calls and describes what it saw.
std::string typed_walk(std::string_view text) {
  Reader r(text);
  std::string scratch;
  if (auto s = r.begin_object(); !s) return s.error().display();
  auto k = r.key(scratch);
  if (!k) return k.error().display();
  if (!*k) return "empty";
  // Copied before key() is called again, because the view may lie in scratch.
  std::string out(**k);
  auto n = r.u64();
  if (!n) return n.error().display();
  out += "=" + std::to_string(*n);
  // This second call is needed even for a single member: it takes the closing brace, without which
  // finish() would find text left over.
  k = r.key(scratch);
  if (!k) return k.error().display();
  if (*k) return "second key";
  if (auto s = r.finish(); !s) return s.error().display();
  return out;
}

// The same text walked by skip(): only its verdict and syntax errors.
std::string skipped(std::string_view text) {
  Reader r(text);
  if (auto s = r.skip(); !s) return s.error().display();
  if (auto s = r.finish(); !s) return s.error().display();
  return "ok";
}

}  // namespace

// The typed calls take a short path for compact keys and integers and fall
// back for anything else; around every boundary of that path (key lengths
// near 16 bytes, escapes and non-ASCII bytes at each place, integers of 17 to
// 21 digits, texts ending right after the value or cut short) they must read
// what the general path reads and fail where it fails.
TEST(JsonReader, ShortPathsAgreeWithTheGeneralPath) {
  for (std::size_t len = 1; len <= 34; ++len) {
    for (const std::string_view special : {"", "\\n", "\xc3\xa9", "\\u0041"}) {
      // Puts the special piece at each of the len + 1 places, from before the first `k` to after
      // the last. With nothing to insert one pass is enough, and the step of len + 1 ends the loop
      // after it.
      for (std::size_t at = 0; at <= len; at += (special.empty() ? len + 1 : 1)) {
        std::string key(len, 'k');
        std::string expected = key;
        if (!special.empty()) {
          key.insert(at, special);
          expected.insert(at, special == "\\n" ? "\n" : special == "\\u0041" ? "A" : std::string(special));
        }
        for (const std::string_view gap : {"", " ", "\n  "}) {
          const std::string text = "{" + std::string(gap) + "\"" + key + "\"" + std::string(gap) + ":" +
                                   std::string(gap) + "42" + std::string(gap) + "}";
          EXPECT_EQ(typed_walk(text), expected + "=42") << text;
          EXPECT_EQ(skipped(text), "ok") << text;
          // Cut anywhere: the typed walk fails with the general path's syntax error.
          for (std::size_t cut = 0; cut < text.size(); ++cut) {
            const std::string_view part(text.data(), cut);
            EXPECT_EQ(typed_walk(part), skipped(part)) << part;
          }
        }
      }
    }
  }
  for (std::size_t digits = 1; digits <= 21; ++digits) {
    const std::string number = "1" + std::string(digits - 1, '0');
    const std::string text = "{\"n\":" + number + "}";
    const std::string got = typed_walk(text);
    // A 1 with 19 zeros has 20 digits and still fits 64 bits unsigned. With 21 digits the number
    // becomes a floating point and is refused at its first byte, column 6.
    if (digits <= 20) {
      EXPECT_EQ(got, "n=" + number) << text;
    } else {
      EXPECT_EQ(got, "invalid type: floating point `" + number + ".0`, expected u64 at line 1 column 6") << text;
    }
  }
  // This number has 20 digits as well but is one above the largest u64, so counting digits cannot
  // settle the question.
  EXPECT_EQ(typed_walk("{\"n\":18446744073709551616}"),
            "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 6");
  EXPECT_EQ(typed_walk("{\"n\":-1}"), "invalid value: integer `-1`, expected u64 at line 1 column 7");
  EXPECT_EQ(typed_walk("{\"n\":01}"), skipped("{\"n\":01}"));
}

// The compact-record shortcut takes exactly the compact spelling of its
// shape, with integers in their bounds, and then reads what the key-by-key
// reads would; anything else it leaves untouched for them.
TEST(JsonReader, IntegersShapedIsTheKeyByKeyRead) {
  // Each `#` stands for one integer; the rest has to match byte for byte. The shapes are passed as
  // template arguments, which is why they need static storage.
  static constexpr char kPoint[] = R"({"x":#,"y":#})";
  static constexpr char kRect[] = R"({"top_left":{"x":#,"y":#},"size":{"w":#,"h":#}})";
  static constexpr char kList[] = R"([#,{"a":#},[#]])";
  // Bounds are inclusive and follow the order of the `#` marks, for the rectangle x, y, w, h. A
  // new mark in a shape needs a new entry in both of its arrays.
  constexpr std::int64_t kPointLo[] = {-1000, -1000};
  constexpr std::int64_t kPointHi[] = {1000, 1000};
  constexpr std::int64_t kRectLo[] = {-1000, -1000, 0, 0};
  constexpr std::int64_t kRectHi[] = {1000, 1000, 1000, 1000};
  constexpr std::int64_t kListLo[] = {0, 0, 0};
  constexpr std::int64_t kListHi[] = {9, 9, 9};
  struct ShapeCase {
    std::string_view text;
    bool taken;
  };
  const ShapeCase points[] = {
      {R"({"x":0,"y":0})", true},
      {R"({"x":-1000,"y":1000})", true},
      {R"({"x":-1001,"y":0})", false},  // out of bounds: the caller's general read reports it
      {R"({"x":0,"y":1001})", false},
      {R"({"x":-0,"y":0})", false},  // -0 is a float to the typed reads
      {R"({"x":01,"y":0})", false},  // a leading zero is an error there
      {R"({"x":1.5,"y":0})", false},
      {R"({"x":1e2,"y":0})", false},
      {R"({"x":1,"y":2 })", false},  // white space anywhere
      {R"({ "x":1,"y":2})", false},
      {R"({"x" :1,"y":2})", false},
      {R"({"y":2,"x":1})", false},        // another order
      {R"({"x":1,"y":2,"z":3})", false},  // another key
      {R"({"x":1})", false},              // a key missing
      {R"({"x":1,"y":2)", false},         // cut short
      {R"({"x":1,"y":)", false},
      {R"({"x":1,"y)", false},
      {R"({"x":"1","y":2})", false},
      {R"({"\u0078":1,"y":2})", false},
      {R"([1,2])", false},
      {"", false},
      {R"({"x":1,"y":2}x)", true},  // what follows is the next read's business
      {R"({"x":-,"y":2})", false},
      {R"({"x":1000000000000000000,"y":2})", false},  // 19 digits
  };
  for (const ShapeCase& c : points) {
    // The verdict must be the same for both values of `inside`, and mismatch has to stay empty for
    // refused texts as well as taken ones.
    for (const bool inside : {false, true}) {
      const auto outcome = loomstave_test::compare_shaped<kPoint>(c.text, inside, kPointLo, kPointHi);
      EXPECT_EQ(outcome.taken, c.taken) << c.text << (inside ? " (inside)" : "");
      EXPECT_EQ(outcome.mismatch, "") << c.text << (inside ? " (inside)" : "");
    }
  }
  // Bounds belong to positions: -5 is fine for x, but -3 is refused for w, whose lower bound is 0.
  // A surplus brace after the shape does not matter, a missing one does.
  const ShapeCase rects[] = {
      {R"({"top_left":{"x":-5,"y":7},"size":{"w":3,"h":0}})", true},
      {R"({"top_left":{"x":-5,"y":7},"size":{"w":-3,"h":0}})", false},  // a size is not negative
      {R"({"top_left":{"x":-5,"y":7},"size":{"w":3,"h":0}}})", true},
      {R"({"top_left":{"x":-5,"y":7},"size":{"w":3,"h":0})", false},
      {R"({"top_left":{"x":-5,"y":7}})", false},
      {R"({"size":{"w":3,"h":0},"top_left":{"x":-5,"y":7}})", false},
  };
  for (const ShapeCase& c : rects) {
    for (const bool inside : {false, true}) {
      const auto outcome = loomstave_test::compare_shaped<kRect>(c.text, inside, kRectLo, kRectHi);
      EXPECT_EQ(outcome.taken, c.taken) << c.text << (inside ? " (inside)" : "");
      EXPECT_EQ(outcome.mismatch, "") << c.text << (inside ? " (inside)" : "");
    }
  }
  // Arrays, and objects inside them.
  for (const ShapeCase& c : {ShapeCase{R"([1,{"a":2},[3]])", true}, ShapeCase{R"([1,{"a":2},[3],4])", false},
                             ShapeCase{R"([1,{"a":2},[]])", false}}) {
    // A surplus element and an empty inner array both break the shape, although the integers
    // present are within bounds.
    const auto outcome = loomstave_test::compare_shaped<kList>(c.text, true, kListLo, kListHi);
    EXPECT_EQ(outcome.taken, c.taken) << c.text;
    EXPECT_EQ(outcome.mismatch, "") << c.text;
  }
  // Every cut of a sound text is refused without a trace.
  const std::string_view sound = R"({"top_left":{"x":-5,"y":7},"size":{"w":3,"h":10}})";
  for (std::size_t cut = 0; cut < sound.size(); ++cut) {
    const auto outcome = loomstave_test::compare_shaped<kRect>(sound.substr(0, cut), false, kRectLo, kRectHi);
    EXPECT_FALSE(outcome.taken) << cut;
    EXPECT_EQ(outcome.mismatch, "") << cut;
  }
  // Nesting: the rectangle opens two levels, which must fit under the limit.
  for (const std::size_t outer : {Reader::kMaxDepth - 2, Reader::kMaxDepth - 1}) {
    const std::string text = std::string(outer, '[') + std::string(sound) + std::string(outer, ']');
    Reader r(text);
    // element() has to follow begin_array() to bring the reader to the next value; value_or(false)
    // turns a read error into a failed assertion.
    for (std::size_t i = 0; i < outer; ++i) ASSERT_TRUE(r.begin_array() && r.element().value_or(false));
    std::int64_t got[4];
    EXPECT_EQ(r.integers_shaped<kRect>(kRectLo, kRectHi, got), outer + 2 <= Reader::kMaxDepth) << outer;
  }
}
