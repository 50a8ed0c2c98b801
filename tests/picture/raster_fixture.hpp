// The small board whose pixels the raster tests know: two blocks of two
// roles, a pin on the right edge of the first, one on the left edge of the
// second, and a straight route between them; no text.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "doc/document.hpp"
#include "picture/palette.hpp"
#include "picture/picture.hpp"
#include "picture_support.hpp"

namespace raster_fixture {

namespace doc = loomstave_doc;
using loomstave_picture::Rgb;

// b1 (Accent5, blue) spans cells 0..10 × 0..6, b2 (Accent6, vermillion)
// 20..30 × 0..6; p1 on b1's east edge and p2 on b2's west edge, 3 cells
// down; r1 (Accent1, orange) runs between them at y = 3 cells.
inline const char* kJson = R"({"version":3,
  "blocks":{"b1":{"rect":[[0,0],[10,6]],"role":"Accent5"},"b2":{"rect":[[20,0],[10,6]],"role":"Accent6"}},
  "pins":{"p1":{"owner":"b1","slot":{"side":"East","offset":3},"dir":"Output","port_accent":"Accent3"},
          "p2":{"owner":"b2","slot":{"side":"West","offset":3},"dir":"Input","port_accent":"Accent3"}},
  "routes":{"r1":{"from":"p1","to":"p2","role":"Accent1"}}})";

inline doc::Document document() {
  auto d = doc::read_document(kJson);
  EXPECT_TRUE(d.has_value());
  return d ? std::move(*d) : doc::Document::empty();
}

inline loomstave_picture::Picture picture() { return loomstave_picture::draw(document(), {16}); }

// The picture's origin in user units (the viewBox corner).
inline std::pair<int, int> origin(const loomstave_picture::Picture& p) {
  std::smatch m;
  const std::regex view_box("viewBox=\"(-?[0-9]+) (-?[0-9]+) ");
  EXPECT_TRUE(std::regex_search(p.svg, m, view_box));
  return {std::stoi(m[1]), std::stoi(m[2])};
}

// Checks the pixels whose colour the document fixes (at 16 pixels a cell,
// strokes 2 pixels wide centred on the grid lines).
inline void expect_known_pixels(const picture_test::Pixels& px, const loomstave_picture::Picture& p,
                                const std::string& renderer) {
  SCOPED_TRACE(renderer);
  ASSERT_GE(static_cast<std::uint64_t>(px.width), p.width);
  ASSERT_GE(static_cast<std::uint64_t>(px.height), p.height);
  const auto [ox, oy] = origin(p);
  const auto at = [&](int x, int y) { return px.at(x - ox, y - oy); };
  const Rgb blue = loomstave_picture::role_colour(doc::Role::Accent5);
  const Rgb vermillion = loomstave_picture::role_colour(doc::Role::Accent6);
  const Rgb orange = loomstave_picture::role_colour(doc::Role::Accent1);
  const Rgb green = loomstave_picture::role_colour(doc::Role::Accent3);
  struct Probe {
    int x, y;
    Rgb colour;
    const char* what;
  };
  const Probe probes[] = {
      // b1's outline: the pixels either side of x = 0 and of y = 0, and of its
      // right edge x = 160.
      {-1, 24, blue, "b1's left edge, outside"},
      {0, 24, blue, "b1's left edge, inside"},
      {80, -1, blue, "b1's top edge"},
      {159, 24, blue, "b1's right edge"},
      {80, 95, blue, "b1's bottom edge"},
      {80, 40, loomstave_picture::tint(blue, loomstave_picture::kBlockTint), "b1's fill"},
      {-8, 24, loomstave_picture::kPaper, "paper left of b1"},
      // b2's outline in its own role.
      {319, 24, vermillion, "b2's left edge"},
      {480, 24, vermillion, "b2's right edge"},
      // p1 on b1's right edge: the output arrow just outside it.
      {163, 48, green, "p1's arrow on the right edge"},
      {163, 40, loomstave_picture::kPaper, "above p1's arrow"},
      // p2's input arrow points at b2's left edge from outside.
      {315, 48, green, "p2's arrow"},
      // r1 between the pins, 2 pixels wide about y = 48.
      {200, 47, orange, "r1, upper pixel"},
      {240, 48, orange, "r1, lower pixel"},
      {280, 47, orange, "r1 near p2"},
      {240, 44, loomstave_picture::kPaper, "above r1"},
      {240, 52, loomstave_picture::kPaper, "below r1"},
  };
  for (const Probe& probe : probes) {
    const Rgb got = at(probe.x, probe.y);
    EXPECT_TRUE(picture_test::near(got, probe.colour, 8))
        << probe.what << " at (" << probe.x << ", " << probe.y << "): got " << loomstave_picture::hex(got)
        << ", expected " << loomstave_picture::hex(probe.colour);
  }
}

}  // namespace raster_fixture
