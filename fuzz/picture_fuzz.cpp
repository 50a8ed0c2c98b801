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
  for (const std::string_view bad : {"<script", "<foreignObject", "href=\"http", "javascript:", "@import"}) {
    check(svg.find(bad) == std::string_view::npos);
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
