// Numbers and base64 as the picture writes them.
#include "picture/svg_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "doc/hash.hpp"

namespace {

using loomstave_picture::append_base64;
using loomstave_picture::append_number;

// Starts from an empty string because append_number adds to what it is given, so the result is the
// number's text alone.
std::string number(double v) {
  std::string s;
  append_number(s, v);
  return s;
}

TEST(SvgText, NumbersInHundredths) {
  EXPECT_EQ(number(0), "0");
  EXPECT_EQ(number(-0.0), "0");
  EXPECT_EQ(number(12.8), "12.8");
  EXPECT_EQ(number(-3), "-3");
  EXPECT_EQ(number(0.05), "0.05");
  EXPECT_EQ(number(1.0 / 3), "0.33");
  // Rounding to hundredths leaves nothing of -0.004, and the minus sign has to go with it: "0",
  // not "-0".
  EXPECT_EQ(number(-0.004), "0");
  // 2^24 + 0.5 does not fit in a single-precision float, so a detour through one would lose the
  // half.
  EXPECT_EQ(number(16777216.5), "16777216.5");
  // No exponent, ever; beyond 10^15 pixels the value is clamped.
  EXPECT_EQ(number(1e300), "1000000000000000");
  EXPECT_EQ(number(-1e300), "-1000000000000000");
  EXPECT_EQ(number(std::numeric_limits<double>::infinity()), "1000000000000000");
  EXPECT_EQ(number(std::nan("")), "0");
}

TEST(SvgText, Base64AgainstTheRfcVectorsAndTheDecoder) {
  const char* const kVectors[][2] = {{"", ""},
                                     {"f", "Zg=="},
                                     {"fo", "Zm8="},
                                     {"foo", "Zm9v"},
                                     {"foob", "Zm9vYg=="},
                                     {"fooba", "Zm9vYmE="},
                                     {"foobar", "Zm9vYmFy"}};
  for (const auto& v : kVectors) {
    const std::string in = v[0];
    // The prefix shows that the encoder appends and leaves earlier text alone.
    std::string out = "data:";
    append_base64(out, std::vector<std::uint8_t>(in.begin(), in.end()));
    EXPECT_EQ(out, std::string("data:") + v[1]) << in;
  }
  // Every byte value, through the document model's strict decoder.
  std::vector<std::uint8_t> all;
  // 7 is odd, so i * 7 modulo 256 takes every byte value within the first 256 steps. 1000 is 3 ×
  // 333 + 1, so the text also ends in a padded group.
  for (int i = 0; i < 1000; ++i) all.push_back(static_cast<std::uint8_t>(i * 7));
  std::string text;
  append_base64(text, all);
  const auto back = loomstave_doc::base64_decode(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, all);
}

}  // namespace
