/*
 * Folds small logs of edit, undo and redo rows through one Trail per case and compares the
 * outcome. Each table row goes to record in order, and the case then checks the current rev and
 * the two stacks, done and undone. The cases run from an empty log to undos and redos that name a
 * rev nobody made.
 */
#include "doc/trail.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using loomstave_doc::Rev;
using loomstave_doc::Step;
using loomstave_doc::Trail;

// One call to record. For an undo, of names the step to take back; for a redo it names the rev of
// the undo, not of the edit: edit 2, undo 3 of 2, redo 4 of 3.
struct Row {
  Rev rev;
  Step step;
  Rev of;
};

// The second number of an expected Entry is the rev that was current before that step, so undoing
// {2, 1} makes 1 current again.
struct Case {
  std::string name;
  std::vector<Row> rows;
  Rev current;
  std::vector<Trail::Entry> done;
  std::vector<Trail::Entry> undone;
};

TEST(Trail, FoldsRows) {
  const std::vector<Case> cases = {
      {"no rows", {}, 0, {}, {}},
      {"edits", {{1, Step::Edit, 0}, {2, Step::Edit, 0}}, 2, {{1, 0}, {2, 1}}, {}},
      {"undo then redo",
       {{1, Step::Edit, 0}, {2, Step::Edit, 0}, {3, Step::Undo, 2}, {4, Step::Redo, 3}},
       2,
       {{1, 0}, {4, 1}},
       {}},
      {"undo of the older edit leaves the newer in done",
       {{1, Step::Edit, 0}, {2, Step::Edit, 0}, {3, Step::Undo, 1}},
       0,
       {{2, 1}},
       {{3, 2}}},
      {"an edit empties undone, so a later redo changes nothing",
       {{1, Step::Edit, 0}, {2, Step::Undo, 1}, {3, Step::Edit, 0}, {4, Step::Redo, 2}},
       3,
       {{3, 0}, {4, 3}},
       {}},
      {"undo of a rev already undone is recorded but changes nothing",
       {{1, Step::Edit, 0}, {2, Step::Undo, 1}, {3, Step::Undo, 1}},
       0,
       {},
       {{2, 1}, {3, 0}}},
      {"undo of a rev that never was an edit", {{1, Step::Edit, 0}, {2, Step::Undo, 9}}, 1, {{1, 0}}, {{2, 1}}},
      {"redo of an unknown undo is still appended to done",
       {{1, Step::Edit, 0}, {2, Step::Redo, 7}},
       1,
       {{1, 0}, {2, 1}},
       {}},
      {"undo of a redo restores the state before the redo",
       {{1, Step::Edit, 0}, {2, Step::Undo, 1}, {3, Step::Redo, 2}, {4, Step::Undo, 3}},
       0,
       {},
       {{4, 1}}},
      // Keys repeat only if a caller feeds a rev twice; the newest pair is the
      // one an undo takes (taking the oldest would leave current at 0).
      {"newest matching entry is taken",
       {{5, Step::Edit, 0}, {5, Step::Edit, 0}, {6, Step::Undo, 5}},
       5,
       {{5, 0}},
       {{6, 5}}},
  };
  for (const auto& c : cases) {
    Trail trail;
    for (const auto& row : c.rows) trail.record(row.rev, row.step, row.of);
    EXPECT_EQ(trail.current(), c.current) << c.name;
    EXPECT_EQ(trail.done(), c.done) << c.name;
    EXPECT_EQ(trail.undone(), c.undone) << c.name;
  }
}

}  // namespace
