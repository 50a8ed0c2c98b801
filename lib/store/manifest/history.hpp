// The commit log: one display row per edit, undo or redo row of a verified
// history, rendered as aligned text lines, oldest first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doc/rev.hpp"
#include "store/manifest/civil_time.hpp"
#include "store/manifest/record.hpp"
#include "store/manifest/tags.hpp"

namespace loomstave_store::history {

using loomstave_doc::Rev;

// What the manifest recorded about a commit.
struct Written {
  RowKind kind;
  std::string author;  // the author's name
  // Milliseconds since the Unix epoch; the row's unsigned member taken as
  // signed, so 2^63 and above count as negative.
  std::int64_t wall_time = 0;
};

// One line of the log. Owns its texts: the history it came from may be
// dropped once the rows exist.
struct Row {
  Written written;
  std::string label;
  std::vector<std::string> tags;  // the rev's tag names, byte order; empty when none
  Rev rev = 0;
  std::uint64_t touched = 0;  // the number of entity references the row touched

  // The kind column: "undo of r{}" / "redo of r{}", else "edit".
  [[nodiscard]] std::string kind() const;
};

// The display row of one manifest row; its texts are moved out of `row`.
Row row(loomstave_store::Row&& row, const Tags& tags);
// One display row per history row, in the same order. The first form moves
// the texts out of the rows (which are left valid but unspecified).
std::vector<Row> rows(std::vector<loomstave_store::Row>&& history_rows, const Tags& tags);
std::vector<Row> rows(const std::vector<loomstave_store::Row>& history_rows, const Tags& tags);

// The pattern the log uses.
inline constexpr std::string_view kLogPattern = "%Y-%m-%d %H:%M:%S";

// The widths of the log's columns, widened row by row (and merged, for rows
// measured in parts): the rev's digits, the author's and the tag cell's
// Unicode scalar values, the kind text, the touched count's digits.
struct Widths {
  std::size_t rev = 0;
  std::size_t author = 0;
  std::size_t kind = 0;
  std::size_t count = 0;
  std::size_t tag = 0;

  // Widens to one row's cells; `author_chars` is scalar_count(author).
  void widen(Rev rev, std::size_t author_chars, const RowKind& kind, std::uint64_t touched);
  // Widens the tag column to one rev's tag names.
  void widen_tags(const std::vector<std::string>& tags);
  void merge(const Widths& other);
};

// Lays out log lines in given widths, one call per row, appending the line
// and its line feed. Keeps a time cache: one per thread.
class LineWriter {
 public:
  LineWriter(const Widths& widths, Zone zone);
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void append(std::string& out, Rev rev, std::int64_t wall_time, std::string_view author, std::size_t author_chars,
              const RowKind& kind, std::uint64_t touched, const std::vector<std::string>& tags, std::string_view label);

 private:
  struct State;
  Widths widths_;
  std::unique_ptr<State> state_;
};

// One line of the log as a JSON object, and its line feed:
//   {"rev":N,"kind":"edit"|"undo"|"redo","of":N|null,"wall_time":MS,
//    "time":"YYYY-MM-DDTHH:MM:SS.mmmZ"|null,"author":{"name":...,"id":...|null},
//    "label":...,"touched":[...],"tags":[...],"digest":"64 hex digits"}
// `wall_time` is the row's member as stored; `time` the instant at offset
// zero, null where the text log's time is empty or the year lies outside
// 0000 to 9999; `touched` is a JSON array text already (the references as
// written); `tags` the names of the rev's tag cell.
void append_json_line(std::string& out, Rev rev, const RowKind& kind, std::int64_t wall_time, std::string_view author,
                      std::optional<std::string_view> id, std::string_view label, std::string_view touched,
                      const std::vector<std::string>& tags, const Digest& digest);

// One line per row, in order, without terminators: rev, time, author, kind,
// touched count, the tag column (only when some row has tags) and the label,
// columns padded to their widest cell counted in Unicode scalar values. The
// zone is looked up once per call.
std::vector<std::string> lines(const std::vector<Row>& rows);
// The same in an explicit zone.
std::vector<std::string> lines(const std::vector<Row>& rows, Zone zone);

}  // namespace loomstave_store::history
