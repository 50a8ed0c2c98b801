// The manifest walk: each line read as a row, linked to the one before it,
// its rev number checked against the log so far, stopping at the first line
// that fails; and the fold of the accepted rows into a history.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "doc/rev.hpp"
#include "doc/trail.hpp"
#include "json/reader.hpp"
#include "store/manifest/record.hpp"
#include "store/manifest/tags.hpp"

namespace loomstave_store {

using loomstave_doc::Rev;

// Where a row stands in the manifest text.
struct Located {
  std::size_t line = 0;    // 1-based
  std::size_t column = 1;  // 1-based; 1 unless a parse failure names a later one
  std::size_t offset = 0;  // of the line's first byte
  std::size_t length = 0;  // line feed excluded; for an unfinished row, to the end of the text

  // "line {}, column {}"
  [[nodiscard]] std::string display() const;
  friend bool operator==(const Located&, const Located&) = default;
};

// An accepted row, its place (column 1) and its digest as written.
struct Verified {
  Row row;
  Located at;
  Digest digest;
};

// Why a line broke the walk.
struct Fault {
  struct Unparsed {
    loomstave_json::Error error;  // the row reader's error for the line
    friend bool operator==(const Unparsed&, const Unparsed&) = default;
  };
  struct Rewritten {
    Digest parent;  // what the row names as its parent
    Digest before;  // the digest as written of the row before (genesis for the first)
    friend bool operator==(const Rewritten&, const Rewritten&) = default;
  };
  struct Misnumbered {
    Rev claims;   // the row's rev
    Rev reaches;  // the rev the log allows there
    friend bool operator==(const Misnumbered&, const Misnumbered&) = default;
  };
  struct Unheld {
    Rev rev;  // the `of` of an undo or redo row
    friend bool operator==(const Unheld&, const Unheld&) = default;
  };
  std::variant<Unparsed, Rewritten, Misnumbered, Unheld> problem;

  // "the row does not parse: {}"
  // "the row links to {}, but the row before it hashes to {} — the manifest has been rewritten here"
  // "the row claims rev {}, but the manifest reaches {}"
  // "the row steps rev {}, which no row before it holds"
  [[nodiscard]] std::string display() const;
  // A stable word for the alternative, for scripts: "unparsed", "rewritten",
  // "misnumbered", "unheld".
  [[nodiscard]] std::string_view kind() const noexcept;
  friend bool operator==(const Fault&, const Fault&) = default;
};

// A fault and where it happened: "{at}: {fault}".
struct BreakReport {
  Fault fault;
  Located at;
  [[nodiscard]] std::string display() const;
  friend bool operator==(const BreakReport&, const BreakReport&) = default;
};

// The result of a walk.
struct Scan {
  // The text ended right after a line feed, or was empty.
  struct Clean {
    friend bool operator==(const Clean&, const Clean&) = default;
  };
  // The text ends in bytes after its last line feed: an unfinished row (its
  // line number, column 1, its offset, the bytes to the end). Not read.
  struct Torn {
    Located at;
    friend bool operator==(const Torn&, const Torn&) = default;
  };
  // A line failed; nothing after it was read.
  struct Break {
    BreakReport report;
    friend bool operator==(const Break&, const Break&) = default;
  };
  using End = std::variant<Clean, Torn, Break>;

  std::vector<Verified> verified;  // in file order
  End end;
};

// The chain's rules for the next row, read and parsed: it links to the digest
// of the line before (`before`), an undo or redo steps a rev already reached,
// a row that creates a rev numbers it `reached` + 1 and a tag names a rev in
// 1..reached. The fault the row breaks the walk with, if any.
[[nodiscard]] std::optional<Fault> link_fault(const Digest& parent, const RowKind& kind, Rev rev, const Digest& before,
                                              Rev reached);

// Cuts up to lines.size() finished lines (each ended by a line feed, which is
// left out) from text[from, to); returns how many. The walks cut a batch
// ahead so that the canonical lines' digests are computed side by side.
std::size_t cut_lines(std::string_view text, std::size_t from, std::size_t to, std::span<std::string_view> lines);

// The walk. Never fails as a call: every problem is its end. Linear in the
// text; each line is read once, and a second time only when its digest needs
// the generic re-read (a line not in canonical spelling).
[[nodiscard]] Scan scan(std::string_view text);

// The same walk, handing each accepted row to `accept` as soon as it is
// checked instead of collecting them, for callers that keep only part of each
// row. Returns the walk's end.
[[nodiscard]] Scan::End scan_each(std::string_view text, const std::function<void(Verified&&)>& accept);

// The walk of scan_each fed a piece of the text at a time, for a text read
// as it streams: each piece must be the text's next whole lines, but for the
// last, which may end in bytes after its last line feed.
class Walker {
 public:
  explicit Walker(std::function<void(Verified&&)> accept);
  // Walks the whole lines of `text`; false once the walk has ended (a line
  // broke it), when nothing more is read.
  bool feed(std::string_view text);
  // The walk's end once every piece has been fed: the break, else an
  // unfinished row when the last piece ended in bytes after its last line
  // feed, else clean.
  [[nodiscard]] Scan::End finish();
  // The digest of the last row accepted; genesis when none.
  [[nodiscard]] const Digest& head() const noexcept { return before_; }
  // The lines walked so far.
  [[nodiscard]] std::size_t lines() const noexcept { return line_number_; }

 private:
  std::function<void(Verified&&)> accept_;
  RowReader reader_;  // its working space serves every line
  Row row_;
  Digest before_ = genesis();
  Rev reached_ = 0;
  std::size_t line_number_ = 0;
  std::size_t offset_ = 0;  // where the next line starts in the whole text
  std::size_t rest_ = 0;    // bytes after the last line feed of the last piece
  std::optional<Scan::End> end_;
};

// The folded log.
struct History {
  std::vector<Row> rows;       // the edit, undo and redo rows, in file order
  loomstave_doc::Trail trail;  // folded from those rows
  Tags tags;                   // folded from the tag and untag rows
  Digest head;                 // digest of the last verified row; genesis when none
};

// The fold lives in the namespace `manifest`: `loomstave_store::history` is the
// namespace of the commit log module, and a function cannot share its name.
namespace manifest {
using loomstave_store::scan;
using loomstave_store::scan_each;
// Folds the accepted rows; moves them out of `verified`. Never fails.
[[nodiscard]] History history(std::vector<Verified>&& verified);
}  // namespace manifest

// The trail's step for a row kind that creates a rev (edit, undo, redo), with
// the rev an undo or redo names (0 for an edit).
struct TrailStep {
  loomstave_doc::Step step;
  Rev of;
};
[[nodiscard]] TrailStep trail_step(const RowKind& kind) noexcept;

}  // namespace loomstave_store
