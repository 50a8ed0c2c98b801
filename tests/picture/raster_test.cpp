// PNG through librsvg and cairo: the refusal of pictures too large for a
// raster, librsvg's own refusals, and (in the heavy build) the pixels where
// the document says they are.
#include "picture/raster.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "doc/document.hpp"
#include "picture/palette.hpp"
#include "picture/picture.hpp"
#include "picture_support.hpp"
#include "raster_fixture.hpp"

namespace {

namespace doc = loomstave_doc;
using loomstave_picture::draw;
using loomstave_picture::kMaxPixels;
using loomstave_picture::Options;
using loomstave_picture::Picture;
using loomstave_picture::rasterise;
using loomstave_picture::RasterError;

TEST(Rasterise, RefusesAPictureOverTheLimitNamingScale) {
  // 1,100 cells at 16 pixels a cell, and 4 cells of margin.
  auto d = doc::read_document(R"({"version":3,"blocks":{"b1":{"rect":[[0,0],[1100,50]]}}})");
  ASSERT_TRUE(d.has_value());
  const Picture p = draw(*d, Options{16});
  ASSERT_EQ(p.width, 17664u);
  const auto png = rasterise(p);
  ASSERT_FALSE(png.has_value());
  EXPECT_EQ(png.error().display(),
            "the picture would be 17664\u00d7864 pixels, more than 16384 on a side: choose a smaller --scale");
  // At a smaller scale the same document fits.
  const Picture small = draw(*d, Options{8});
  EXPECT_LE(small.width, kMaxPixels);
  EXPECT_TRUE(rasterise(small).has_value());
  // Exactly the limit is drawn; one more pixel is refused.
  Picture edge;
  edge.svg = R"(<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="16384" height="1"/>)";
  edge.width = 16384;
  edge.height = 1;
  EXPECT_TRUE(rasterise(edge).has_value());
  edge.height = 16385;
  EXPECT_FALSE(rasterise(edge).has_value());
}

TEST(Rasterise, ErrorTexts) {
  EXPECT_EQ((RasterError{RasterError::TooLarge{40000, 900}}.display()),
            "the picture would be 40000\u00d7900 pixels, more than 16384 on a side: choose a smaller --scale");
  EXPECT_EQ((RasterError{RasterError::Unreadable{"x"}}.display()), "the picture could not be read by librsvg: x");
  EXPECT_EQ((RasterError{RasterError::Failed{"y"}}.display()), "the picture could not be rasterised: y");
  Picture junk;
  junk.svg = "<svg";
  junk.width = junk.height = 10;
  const auto png = rasterise(junk);
  ASSERT_FALSE(png.has_value());
  EXPECT_TRUE(std::holds_alternative<RasterError::Unreadable>(png.error().reason)) << png.error().display();
}

TEST(Rasterise, TheExampleAtItsOwnSize) {
  const auto revs = picture_test::example_revs();
  const doc::Document d = picture_test::read_attached(revs.back());
  const Picture p = draw(d, Options{});
  const auto png = rasterise(p);
  ASSERT_TRUE(png.has_value()) << png.error().display();
  const auto pixels = picture_test::decode_png(*png);
  EXPECT_EQ(static_cast<std::uint64_t>(pixels.width), p.width);
  EXPECT_EQ(static_cast<std::uint64_t>(pixels.height), p.height);
}

#if LOOMSTAVE_HEAVY_TESTS
TEST(Rasterise, PixelsWhereTheDocumentSaysInLibrsvg) {
  const Picture p = raster_fixture::picture();
  const auto png = rasterise(p);
  ASSERT_TRUE(png.has_value()) << png.error().display();
  raster_fixture::expect_known_pixels(picture_test::decode_png(*png), p, "librsvg");
}
#endif

}  // namespace
