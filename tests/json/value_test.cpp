/*
 * Parses short texts into a value tree and inspects the variant inside. Numbers take the
 * alternative that can hold them, objects come back as sequences of pairs in byte order with the
 * last of equal keys kept, and errors name line and column. Members are partly checked by index,
 * so those checks depend on the sorting.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "json/value.hpp"

namespace {

using loomstave_json::Array;
using loomstave_json::Object;
using loomstave_json::Value;

TEST(JsonValue, NumbersKeepTheirKind) {
  struct N {
    const char* text;
    std::size_t index;  // variant alternative
  };
  // Alternative 2 is unsigned, 3 signed and 4 double. Whole numbers beyond 64 bits turn into
  // doubles, and so does `-0`, whose sign an integer would lose.
  const N cases[] = {
      {"0", 2},
      {"18446744073709551615", 2},
      {"-1", 3},
      {"-9223372036854775808", 3},
      {"1.0", 4},
      {"1e2", 4},
      {"-0", 4},
      {"18446744073709551616", 4},
      {"-9223372036854775809", 4},
  };
  for (const auto& c : cases) {
    auto v = loomstave_json::parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->v.index(), c.index) << c.text;
  }
  EXPECT_TRUE(std::signbit(std::get<double>(loomstave_json::parse("-0")->v)));
  EXPECT_EQ(std::get<std::int64_t>(loomstave_json::parse("-42")->v), -42);
}

TEST(JsonValue, ObjectsSortedLastDuplicateWins) {
  auto v = loomstave_json::parse(
      " {\"b\": 1, \"\xc3\xa9\": true, \"a\": [null, \"s\\n\", {}], \"ab\": 2, \"b\": 3, \"Z\": 0} \n");
  ASSERT_TRUE(v.has_value()) << v.error().display();
  const auto& o = std::get<Object>(v->v);
  // Six members are written, but the two `b` merge into one that holds the later 3.
  ASSERT_EQ(o.size(), 5u);
  EXPECT_EQ(o[0].first, "Z");
  EXPECT_EQ(o[1].first, "a");
  EXPECT_EQ(o[2].first, "ab");
  EXPECT_EQ(o[3].first, "b");
  EXPECT_EQ(o[4].first, "\xc3\xa9");  // bytewise: 0xC3 sorts after ASCII
  EXPECT_EQ(std::get<std::uint64_t>(o[3].second.v), 3u);
  const auto& a = std::get<Array>(o[1].second.v);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(a[0].v));
  EXPECT_EQ(std::get<std::string>(a[1].v), "s\n");
  EXPECT_TRUE(std::get<Object>(a[2].v).empty());
  ASSERT_NE(loomstave_json::find(o, "ab"), nullptr);
  EXPECT_EQ(loomstave_json::find(o, "c"), nullptr);
  EXPECT_EQ(*loomstave_json::parse("{\"a\":1,\"b\":2}"), *loomstave_json::parse("{\"b\":2,\"a\":1}"));
}

TEST(JsonValue, LargeObjectsSortStably) {
  // Enough members for the general sort; k05 appears twice, far apart.
  std::string text = "{";
  // Keys arrive in descending order, and padding to two digits makes byte order equal number
  // order; unpadded, `k10` would sort before `k2`.
  for (int i = 24; i >= 0; --i)
    text += "\"k" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k05\":99}";
  auto v = loomstave_json::parse(text);
  ASSERT_TRUE(v.has_value()) << v.error().display();
  const auto& o = std::get<Object>(v->v);
  ASSERT_EQ(o.size(), 25u);
  // Strictly less, so a leftover duplicate fails as well as a wrong order.
  for (std::size_t i = 1; i < o.size(); ++i) EXPECT_LT(o[i - 1].first, o[i].first);
  EXPECT_EQ(std::get<std::uint64_t>(loomstave_json::find(o, "k05")->v), 99u);
}

TEST(JsonValue, TrailingAndNestedErrors) {
  EXPECT_EQ(loomstave_json::parse("{} {}").error().display(), "trailing characters at line 1 column 4");
  EXPECT_EQ(loomstave_json::parse("[1, {\"a\": x}]").error().display(), "expected value at line 1 column 11");
}

}  // namespace
