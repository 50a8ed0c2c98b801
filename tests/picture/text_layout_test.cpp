// Text widths from the DejaVu Sans tables and the breaking of free texts.
#include "picture/text_layout.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using loomstave_picture::advance_em;
using loomstave_picture::Face;
using loomstave_picture::width_em;
using loomstave_picture::wrap;

TEST(TextLayout, AdvancesComeFromTheFace) {
  // DejaVu Sans: the space is 651/2048 em, 'W' 2025/2048, 'i' 569/2048;
  // its bold face is wider.
  EXPECT_DOUBLE_EQ(advance_em(' ', Face::Regular), 651.0 / 2048);
  EXPECT_DOUBLE_EQ(advance_em('W', Face::Regular), 2025.0 / 2048);
  EXPECT_DOUBLE_EQ(advance_em('i', Face::Regular), 569.0 / 2048);
  EXPECT_GT(advance_em('a', Face::Bold), advance_em('a', Face::Regular));
  // Outside the tables: wide East Asian letters are 1 em, combining marks
  // nothing, anything else 0.6 em.
  EXPECT_DOUBLE_EQ(advance_em(0x4e2d, Face::Regular), 1.0);
  EXPECT_DOUBLE_EQ(advance_em(0x0301, Face::Regular), 0.0);
  EXPECT_DOUBLE_EQ(advance_em(0x10400, Face::Regular), 0.6);
  EXPECT_DOUBLE_EQ(width_em("ii", Face::Regular), 2 * 569.0 / 2048);
  EXPECT_DOUBLE_EQ(width_em("", Face::Regular), 0.0);
  // A broken byte counts as one replacement character.
  EXPECT_GT(width_em("\xff", Face::Regular), 0.0);
}

struct WrapCase {
  std::string text;
  std::optional<double> max_em;
  std::vector<std::string> lines;
};

class Wrap : public ::testing::TestWithParam<WrapCase> {};

TEST_P(Wrap, BreaksAtSpacesWithinTheWidth) {
  const auto& c = GetParam();
  const auto got = wrap(c.text, c.max_em, Face::Regular);
  std::vector<std::string> lines(got.begin(), got.end());
  EXPECT_EQ(lines, c.lines);
  if (c.max_em) {
    for (const auto& l : lines) {
      if (l.find(' ') != std::string::npos) {
        EXPECT_LE(width_em(l, Face::Regular), *c.max_em) << l;
      }
    }
  }
}

// "aaaa" is 4 × 1255/2048 ≈ 2.45 em; a space 0.32 em.
INSTANTIATE_TEST_SUITE_P(
    Cases, Wrap,
    ::testing::Values(WrapCase{"", std::nullopt, {""}}, WrapCase{"one\ntwo", std::nullopt, {"one", "two"}},
                      WrapCase{"aaaa aaaa aaaa", 5.5, {"aaaa aaaa", "aaaa"}},
                      WrapCase{"aaaa aaaa aaaa", 100, {"aaaa aaaa aaaa"}}, WrapCase{"aaaa   aaaa", 3, {"aaaa", "aaaa"}},
                      // A word wider than the line is broken between letters.
                      WrapCase{"aaaaaaaa", 2.5, {"aaaa", "aaaa"}}, WrapCase{"ab\n\ncd", 10, {"ab", "", "cd"}},
                      // A width of 0 still shows every letter.
                      WrapCase{"ab", 0, {"a", "b"}}));

}  // namespace
