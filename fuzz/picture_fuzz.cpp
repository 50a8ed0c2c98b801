// A picture of a document read from the input: whatever the document holds,
// drawing it gives the same bytes twice, an SVG document with no byte XML
// 1.0 cannot hold and nothing that runs or loads, and the picture of its
// change from the empty document marks without failing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "doc/diff.hpp"
#include "doc/document.hpp"
#include "parts.hpp"
#include "picture/picture.hpp"

namespace {

using loomstave_fuzz::check;

void check_svg(const loomstave_picture::Picture& picture) {
  const std::string_view svg = picture.svg;
  check(svg.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg "));
  check(svg.ends_with("</svg>\n"));
  for (const char c : svg) {
    const auto byte = static_cast<unsigned char>(c);
    check(byte >= 0x20 || byte == '\n' || byte == '\t');
  }
  // Text is escaped, so every "<" opens a tag of the writer's own; in each,
  // a reference is to the file itself or to a data: image.
  for (std::size_t at = svg.find('<'); at != std::string_view::npos; at = svg.find('<', at + 1)) {
    const std::size_t end = svg.find('>', at);
    check(end != std::string_view::npos);
    const std::string_view tag = svg.substr(at, end - at);
    check(!tag.starts_with("<script") && !tag.starts_with("<foreignObject"));
    for (std::size_t href = tag.find("href=\""); href != std::string_view::npos; href = tag.find("href=\"", href + 1)) {
      const std::string_view value = tag.substr(href + 6);
      check(value.starts_with("#") || value.starts_with("data:image/svg+xml;base64,") ||
            value.starts_with("data:image/png;base64,"));
    }
  }
  // The style sheet loads nothing.
  const std::size_t style = svg.find("<style");
  if (style != std::string_view::npos) {
    const std::string_view sheet = svg.substr(style, svg.find("</style>", style) - style);
    check(sheet.find("@import") == std::string_view::npos && sheet.find("url(") == std::string_view::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = loomstave_fuzz::as_text(data, size);
  auto document = loomstave_doc::read_document(input);
  if (!document) return 0;
  const loomstave_picture::Options options{static_cast<std::uint32_t>(1 + size % 32)};
  const auto picture = loomstave_picture::draw(*document, options);
  check_svg(picture);
  check(loomstave_picture::draw(*document, options).svg == picture.svg);
  const auto empty = loomstave_doc::Document::empty();
  loomstave_picture::Marks marks;
  marks.before = &empty;
  for (const auto& change : loomstave_doc::diff::changes(empty, *document)) {
    marks.marks.emplace(change.what, loomstave_picture::Mark::Added);
  }
  check_svg(loomstave_picture::draw(*document, options, &marks));
  return 0;
}
