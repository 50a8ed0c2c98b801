// Helpers of the picture tests: the example's revs with their artwork, the
// independent SVG check (check_svg.py, run with python3), and PNG files
// decoded through cairo.
#pragma once

#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "doc/document.hpp"
#include "picture/palette.hpp"
#include "support/paths.hpp"
#include "support/run.hpp"

namespace picture_test {

// The path is built from the source directory, so the tests find the board whatever directory they
// are started in.
inline std::string example_dir() { return loomstave_test::source_dir() + "/examples/board.lsv"; }

// The JSON of every rev of the example, rev 1 first.
inline std::vector<std::string> example_revs() {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(example_dir() + "/revs")) files.push_back(e.path());
  // Directory iteration has no guaranteed order. Rev 1 comes first, and back() gives the latest
  // rev, only while the file names sort as text in rev order: "10" would sort before "2", "02"
  // before "10".
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (const auto& f : files) {
    const auto o = loomstave_test::run({"gzip", "-dc", f.string()});
    // A failed gzip fails the test but its output is still pushed, so positions in the result keep
    // matching the sorted files.
    EXPECT_EQ(o.status, 0) << o.err;
    out.push_back(o.out);
  }
  return out;
}

// A document with every artwork it places attached from the example's
// assets/ (as the render command will do through the store).
inline loomstave_doc::Document read_attached(const std::string& json) {
  auto d = loomstave_doc::read_document(json);
  EXPECT_TRUE(d.has_value()) << d.error().display();
  // The function returns a value, so it cannot use ASSERT; an unreadable document fails the test
  // and an empty one lets the caller carry on.
  if (!d) return loomstave_doc::Document::empty();
  auto attached = d->attach_assets(
      [](const loomstave_doc::Hash<loomstave_doc::AssetKind>& h) -> std::expected<loomstave_doc::Asset, std::string> {
        // The hash gives only the file's stem, so the format comes from whichever extension
        // exists; .svg is tried first and wins if both do.
        for (const auto& [ext, format] : {std::pair{".svg", loomstave_doc::Asset::Format::Svg},
                                          std::pair{".png", loomstave_doc::Asset::Format::Png}}) {
          const std::string path = example_dir() + "/assets/" + h.display() + ext;
          if (!std::filesystem::exists(path)) continue;
          const std::string bytes = loomstave_test::read_file(path);
          loomstave_doc::Asset a;
          a.format = format;
          a.bytes = std::make_shared<const loomstave_doc::Bytes>(bytes.begin(), bytes.end());
          return a;
        }
        return std::unexpected("no artwork " + h.display());
      });
  EXPECT_TRUE(attached.has_value()) << attached.error();
  return std::move(*d);
}

// What check_svg.py found.
struct Checked {
  int status = -1;
  // Kept in output order with repeats, so comparing its size with that of id_set() reveals
  // duplicate ids.
  std::vector<std::string> ids;
  std::vector<std::pair<std::string, std::string>> images;  // type, hex of the bytes
  std::vector<std::string> problems;
  int nesting = 0;
  std::string output;
  [[nodiscard]] std::set<std::string> id_set() const { return {ids.begin(), ids.end()}; }
};

inline Checked check_svg(const std::string& svg) {
  loomstave_test::TempDir dir;
  loomstave_test::write_file(dir / "picture.svg", svg);
  const auto o = loomstave_test::run(
      {"python3", loomstave_test::source_dir() + "/tests/picture/check_svg.py", dir / "picture.svg"});
  Checked c;
  c.status = o.status;
  // Both streams are kept for failure messages, but only standard output is parsed below.
  c.output = o.out + o.err;
  std::istringstream lines(o.out);
  // Each line is a keyword, a space and the rest: "image T 8950" adds the pair T, 8950. A line
  // without a space has an empty rest, and unknown keywords are skipped. A "nest" line must carry
  // a number, or stoi throws.
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.find(' ');
    const std::string word = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (word == "id") c.ids.push_back(rest);
    if (word == "problem") c.problems.push_back(rest);
    if (word == "nest") c.nesting = std::stoi(rest);
    if (word == "image") {
      const auto gap = rest.find(' ');
      c.images.emplace_back(rest.substr(0, gap), gap == std::string::npos ? "" : rest.substr(gap + 1));
    }
  }
  return c;
}

inline std::string hex_of(const loomstave_doc::Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) out += {kDigits[b >> 4], kDigits[b & 15]};
  return out;
}

// A decoded PNG: opaque pixels (alpha composed over white).
struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<loomstave_picture::Rgb> rgb;
  [[nodiscard]] loomstave_picture::Rgb at(int x, int y) const {
    // Rows are stored top to bottom without padding. There is no range check: with width 10, (-1,
    // 1) gives index 9, the last pixel of the row above.
    return rgb[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
  }
};

inline Pixels decode_png_file(const std::string& path) {
  Pixels p;
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  // Cairo reports a failed load through the surface's status, not a null pointer, and even an
  // error surface must be destroyed. The caller then gets a 0 by 0 result.
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    ADD_FAILURE() << path << ": " << cairo_status_to_string(cairo_surface_status(s));
    cairo_surface_destroy(s);
    return p;
  }
  // Whatever the file's format, drawn onto white in one known layout.
  p.width = cairo_image_surface_get_width(s);
  p.height = cairo_image_surface_get_height(s);
  cairo_surface_t* flat = cairo_image_surface_create(CAIRO_FORMAT_RGB24, p.width, p.height);
  cairo_t* cr = cairo_create(flat);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_surface(cr, s, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  // Cairo requires a flush before the pixel memory is read directly, so that pending drawing
  // reaches it.
  cairo_surface_flush(flat);
  const unsigned char* data = cairo_image_surface_get_data(flat);
  // The stride is in bytes and may exceed width * 4, so rows are located by it.
  const int stride = cairo_image_surface_get_stride(flat);
  p.rgb.resize(static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height));
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      std::uint32_t v;
      // RGB24 pixels are 32-bit words in native byte order, so copying a whole word makes the
      // shifts below right on any machine: 0x00102030 gives red 0x10, green 0x20, blue 0x30. The
      // casts drop the unused top byte.
      std::memcpy(&v, data + y * stride + x * 4, 4);
      p.rgb[static_cast<std::size_t>(y) * static_cast<std::size_t>(p.width) + static_cast<std::size_t>(x)] = {
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    }
  }
  cairo_surface_destroy(flat);
  cairo_surface_destroy(s);
  return p;
}

inline Pixels decode_png(const std::vector<std::uint8_t>& png) {
  loomstave_test::TempDir dir;
  loomstave_test::write_file(dir / "p.png", std::string(png.begin(), png.end()));
  return decode_png_file(dir / "p.png");
}

// Whether two colours are within `levels` on every channel.
inline bool near(loomstave_picture::Rgb a, loomstave_picture::Rgb b, int levels) {
  // The limit is inclusive: with levels at 8, channels of 100 and 108 match, 100 and 109 do not.
  return std::abs(a.r - b.r) <= levels && std::abs(a.g - b.g) <= levels && std::abs(a.b - b.b) <= levels;
}

}  // namespace picture_test
