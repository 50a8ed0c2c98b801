// One diagram document drawn as one standalone SVG 1.1 document.
//
// The picture is a pure function of its inputs: the same document, options
// and marks give the same bytes on every run and machine (no clock, no
// locale, no font engine: text is laid out from the advance widths of
// font_metrics). Nothing is read from disk and nothing in the output refers
// outside it: artwork travels as base64 data: URIs of <image> elements, the
// style sheet is inline, and there are no scripts or foreign objects.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "doc/document.hpp"
#include "doc/id.hpp"

namespace loomstave_picture {

struct Options {
  // Pixels per grid cell. 0 is taken as 1.
  std::uint32_t scale = 16;
};

enum class Mark { Added, Modified, Removed };

// What a change marks, by entity reference. Entities marked Added or
// Modified are drawn from the document with a halo in the mark's colour and
// line style; entities marked Removed are drawn from `before`, dashed, in
// the removed colour. `before` must then be non-null and outlive the call
// (without it the removed entities are left out, with a warning). Marks on
// the document itself or on an asset are ignored; a mark on an entity the
// document (or, for Removed, `before`) does not hold is a warning.
struct Marks {
  std::map<loomstave_doc::EntityRef, Mark> marks;
  const loomstave_doc::Document* before = nullptr;
};

struct Picture {
  std::string svg;                      // one standalone SVG 1.1 document, UTF-8
  std::uint64_t width = 0, height = 0;  // in pixels at the given scale
  // Plain texts (not escaped), one per unresolved reference or mark, in a
  // fixed order: a picture is always drawn, whatever they say.
  std::vector<std::string> warnings;
};

// Draws the document. Every artwork the document places is expected in
// document.assets() (Document::attach_assets); a missing one is drawn as an
// empty outline with a warning. `marks` may be null (no legend then); it is
// only read during the call.
[[nodiscard]] Picture draw(const loomstave_doc::Document& document, const Options& options,
                           const Marks* marks = nullptr);

}  // namespace loomstave_picture
