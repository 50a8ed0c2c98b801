#include "doc/trail.hpp"

#include <algorithm>

namespace loomstave_doc {

namespace {

// Removes the newest entry keyed `of` and hands back the rev it recorded as
// visible before it through `previous`; false (previous untouched) when none.
bool take_newest(std::vector<Trail::Entry>& list, Rev of, Rev& previous) {
  auto found = std::find_if(list.rbegin(), list.rend(), [of](const Trail::Entry& e) { return e.first == of; });
  if (found == list.rend()) return false;
  previous = found->second;
  list.erase(std::next(found).base());
  return true;
}

}  // namespace

void Trail::record(Rev rev, Step step, Rev of) {
  switch (step) {
    case Step::Edit:
      undone_.clear();
      done_.emplace_back(rev, current_);
      current_ = rev;
      return;
    case Step::Undo:
      undone_.emplace_back(rev, current_);
      take_newest(done_, of, current_);
      return;
    case Step::Redo:
      done_.emplace_back(rev, current_);
      take_newest(undone_, of, current_);
      return;
  }
}

}  // namespace loomstave_doc
