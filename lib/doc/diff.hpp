// What changed between two documents, entity by entity: the engine behind a
// `diff` of two revs, and the three forms a change is shown in (a text line,
// a JSON line, counts per kind).
//
// Entities are compared as read, field value by field value (after defaults),
// never as spelled: a document written in object form and the same document
// in array form, with other key orders, other identifier spellings ("b007")
// or other hash cases, have no differences.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doc/document.hpp"
#include "doc/id.hpp"

namespace loomstave_doc::diff {

enum class ChangeKind : std::uint8_t { Added, Removed, Modified };

struct Change {
  ChangeKind change = ChangeKind::Modified;
  // The entity (Id<BlockKind> b2, ...); EntityRef{} (the document) for the
  // title block; the hash for an asset.
  EntityRef what;
  // The entity's name: a block's or an area's title.name, a pin's or a
  // route's name, a text's text; taken from B, or from A for a removed
  // entity. Absent for route labels, images, the title block and assets,
  // and when that text is empty (an unnamed pin has no name).
  std::optional<std::string> name;
  // For Modified: the JSON keys of the fields that differ, in the record's
  // field order (a sub-record such as rect, icon, title, slot or waypoints is
  // one field, compared whole); empty otherwise. The views point at string
  // literals of the field tables and stay valid for the life of the program.
  std::vector<std::string_view> fields;

  friend bool operator==(const Change&, const Change&) = default;
};

// What changed from `a` to `b`, in this order:
//   - for each of the seven kinds in kind order (blocks, pins, routes, route
//     labels, texts, areas, images), in identifier order, every entity added
//     (only in b), removed (only in a) or modified (in both, some field
//     differs);
//   - then the title block: at most one Modified change, what = EntityRef{},
//     fields among "name" and "top" (the format version is not compared);
//   - then the artwork added to or removed from the documents' `assets` maps,
//     by hash ascending (artwork is named by its content, so an asset under
//     one hash is never modified).
// Linear in the sizes of the maps (one merge per kind, as the maps are sorted
// vectors); an entity held by both documents through the same pointer is not
// looked into. Precondition: every entity handle of both documents is
// non-null (every document read or built from read records is so).
[[nodiscard]] std::vector<Change> changes(const Document& a, const Document& b);

// One text line per change, without a line feed:
//   "+ block b2 \"PSU\""      added
//   "- pin p3 \"clk\""        removed
//   "M block b2 \"PSU\": rect, icon"
//   "M document: name, top"
//   "+ asset <64 hex>"       "- asset <64 hex>"
// The name is written as a JSON string literal (the quote, the backslash and
// control characters escaped; other text, non-ASCII included, as it stands);
// a change without a name has no name part, and one without fields no
// field list.
[[nodiscard]] std::string line(const Change& change);

// One JSON object per change, without a line feed, keys in this order:
//   {"change":"added"|"removed"|"modified",
//    "kind":"block"|"pin"|"route"|"route-label"|"text"|"area"|"image"|"document"|"asset",
//    "id":"b2" (the identifier's text; the 64 hex digits of an asset; null for the document),
//    "name":"PSU" or null,
//    "fields":["rect","icon"] (empty unless modified)}
// Valid JSON whenever the name is valid UTF-8 (as every text read from a
// document is).
[[nodiscard]] std::string json_line(const Change& change);

// Counts for --stat, lines without line feeds: for each kind that has
// changes, in the order block, pin, route, route-label, text, area, image,
// document, asset, "{kind}: {added} added, {removed} removed, {modified}
// modified"; then the total, "{n} changes" ("1 change" for one, "0 changes"
// for none).
[[nodiscard]] std::vector<std::string> stat_lines(const std::vector<Change>& changes);

}  // namespace loomstave_doc::diff
