// The picture in a second real renderer: headless Chromium takes a
// screenshot of the SVG file, whose pixels are checked where the document
// fixes them and compared with librsvg's PNG of the same picture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "doc/document.hpp"
#include "picture/picture.hpp"
#include "picture/raster.hpp"
#include "picture_support.hpp"
#include "raster_fixture.hpp"
#include "support/document_gen.hpp"
#include "support/run.hpp"
#include "support/spawn.hpp"

namespace {

#if LOOMSTAVE_HEAVY_TESTS

namespace doc = loomstave_doc;
using loomstave_picture::Picture;
using picture_test::Pixels;

// An empty entry in PATH means the current directory, hence the ".". When no colon is left, substr
// takes the whole remainder and rest becomes empty, which ends the loop after this last entry.
std::optional<std::string> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// This has to be a macro: FAIL and GTEST_SKIP return from the function they stand in, which must
// be the test body itself, and the path variable is declared there for the lines that follow.
#define REQUIRE_CHROMIUM(var)                                                                              \
  const std::optional<std::string> var = on_path("chromium");                                              \
  if (!var) {                                                                                              \
    if (loomstave_test::ci_run()) FAIL() << "CI=true, so this test must run, but chromium is not on PATH"; \
    GTEST_SKIP() << "chromium is not on PATH (scripts/setup.sh installs it)";                              \
  }

// Chromium's screenshot of the picture, cut to the picture's size. The
// window is never smaller than 400 × 300 (smaller windows clip the page).
Pixels screenshot(const std::string& chromium, const Picture& p) {
  loomstave_test::TempDir dir;
  const std::string svg = dir / "picture.svg";
  loomstave_test::write_file(svg, p.svg);
  // A profile directory of its own keeps the run apart from the user's settings and from a
  // Chromium that is already open.
  std::filesystem::create_directory(dir / "profile");
  const std::uint64_t w = std::max<std::uint64_t>(p.width, 400), h = std::max<std::uint64_t>(p.height, 300);
  // The scale factor of 1 keeps one picture pixel to one screenshot pixel, and hidden scroll bars
  // cover none of them; the comparison by position relies on both.
  std::vector<std::string> argv = {chromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--hide-scrollbars",
                                   "--force-device-scale-factor=1",
                                   "--user-data-dir=" + (dir / "profile"),
                                   "--screenshot=" + (dir / "shot.png"),
                                   "--window-size=" + std::to_string(w) + "," + std::to_string(h)};
  // Chromium refuses to start as root while its sandbox is on.
  if (::geteuid() == 0) argv.emplace_back("--no-sandbox");
  argv.push_back("file://" + svg);
  loomstave_test::RunOptions options;
  options.timeout = std::chrono::seconds(120);
  const auto o = loomstave_test::run(argv, options);
  EXPECT_EQ(o.status, 0) << o.err.substr(0, 2000);
  // The empty Pixels returned here count as wholly different in differing, so the comparison fails
  // as well.
  if (!std::filesystem::exists(dir / "shot.png")) {
    ADD_FAILURE() << "no screenshot: " << o.err.substr(0, 2000);
    return {};
  }
  const Pixels shot = picture_test::decode_png_file(dir / "shot.png");
  Pixels cut;
  // Taking the smaller size keeps shot.at within the screenshot. If the screenshot is too small,
  // the cut is smaller than the picture and differing reports the mismatch.
  cut.width = static_cast<int>(std::min<std::uint64_t>(p.width, static_cast<std::uint64_t>(shot.width)));
  cut.height = static_cast<int>(std::min<std::uint64_t>(p.height, static_cast<std::uint64_t>(shot.height)));
  // Pixels are appended row by row, the order in which differing pairs them with the other picture
  // by plain index.
  for (int y = 0; y < cut.height; ++y) {
    for (int x = 0; x < cut.width; ++x) cut.rgb.push_back(shot.at(x, y));
  }
  return cut;
}

// The same picture with its texts left out: the renderers' fonts, hinting
// and anti-aliasing of glyphs differ, and the comparison is of the rest.
Picture without_text(Picture p) {
  // The rule goes in last, just before the style element closes. The picture must contain that
  // closing tag, since insert throws when find returns npos. The picture is taken by value, so the
  // caller's copy keeps its text.
  const auto end = p.svg.find("</style>");
  p.svg.insert(end, "text{display:none}");
  return p;
}

// The share of pixels whose colours differ by more than 32 levels.
double differing(const Pixels& a, const Pixels& b) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  // Sizes must agree before both arrays are walked with one index. An empty picture would lead to
  // a division by zero; 1.0 is far over the accepted share, so both cases fail the test.
  if (a.width != b.width || a.height != b.height || a.rgb.empty()) return 1.0;
  std::size_t off = 0;
  for (std::size_t i = 0; i < a.rgb.size(); ++i) off += picture_test::near(a.rgb[i], b.rgb[i], 32) ? 0 : 1;
  return static_cast<double>(off) / static_cast<double>(a.rgb.size());
}

TEST(Chromium, PixelsWhereTheDocumentSays) {
  REQUIRE_CHROMIUM(chromium);
  const Picture p = raster_fixture::picture();
  raster_fixture::expect_known_pixels(screenshot(*chromium, p), p, "chromium");
}

TEST(Chromium, AgreesWithLibrsvgOutsideText) {
  REQUIRE_CHROMIUM(chromium);
  std::vector<std::pair<std::string, Picture>> pictures;
  pictures.emplace_back("the fixture", raster_fixture::picture());
  const auto revs = picture_test::example_revs();
  // Revs are numbered from 1 and the vector from 0, hence rev - 1.
  for (const std::size_t rev : {3u, 11u}) {
    pictures.emplace_back("example rev " + std::to_string(rev),
                          loomstave_picture::draw(picture_test::read_attached(revs[rev - 1]), {16}));
  }
  const auto gen = loomstave_test::generate_document({.entities = 300, .seed = 5, .artworks = 0});
  pictures.emplace_back("a generated board", loomstave_picture::draw(*doc::read_document(gen.json), {4}));
  for (const auto& [name, picture] : pictures) {
    SCOPED_TRACE(name);
    // Both renderers get the same stripped picture, so what is left to differ is mainly
    // anti-aliasing along edges. The limit of 0.01 lets a picture of 1000 × 1000 pixels differ in
    // 10,000 of them.
    const Picture bare = without_text(picture);
    const auto png = loomstave_picture::rasterise(bare);
    ASSERT_TRUE(png.has_value()) << png.error().display();
    const double share = differing(picture_test::decode_png(*png), screenshot(*chromium, bare));
    EXPECT_LE(share, 0.01) << share * 100 << " % of the pixels differ";
  }
}

#endif

}  // namespace
