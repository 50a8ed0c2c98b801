// The undo/redo trail: folds edit, undo and redo rows, in manifest order, into
// the rev whose document is the visible state.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "doc/rev.hpp"

namespace loomstave_doc {

// The row kinds the trail folds. The store maps its own row kinds onto these,
// so the document model never names the store's types.
enum class Step : std::uint8_t { Edit, Undo, Redo };

class Trail {
 public:
  // (key rev, rev visible before it), oldest first.
  using Entry = std::pair<Rev, Rev>;

  // Folds one row. `of` is the rev an undo or redo names; unused for an edit.
  // Never fails: an undo or redo whose target is not on the matching list
  // leaves current() unchanged (the row itself is still recorded).
  void record(Rev rev, Step step, Rev of = 0);

  // The rev whose document is the visible state; 0 before the first edit.
  [[nodiscard]] Rev current() const noexcept { return current_; }
  // The commits that can be undone, each with the rev visible before it.
  [[nodiscard]] const std::vector<Entry>& done() const noexcept { return done_; }
  // The undos that can be redone, each with the rev visible before it.
  [[nodiscard]] const std::vector<Entry>& undone() const noexcept { return undone_; }

  friend bool operator==(const Trail&, const Trail&) = default;

 private:
  std::vector<Entry> done_;
  std::vector<Entry> undone_;
  Rev current_ = 0;
};

}  // namespace loomstave_doc
