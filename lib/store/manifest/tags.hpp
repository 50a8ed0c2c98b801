// The tag set of a history: for each rev, the labels its tag rows attached.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "doc/rev.hpp"

namespace loomstave_store {

using loomstave_doc::Rev;

// An ordered map rev -> labels. Each list is sorted as byte strings (a shorter
// prefix first) and holds no duplicates; no list is ever empty, so a rev
// without labels has no key. Labels are stored trimmed of Unicode white
// space; a label that trims to nothing is never stored.
class Tags {
 public:
  using Map = std::map<Rev, std::vector<std::string>>;

  // Attaches `label` (trimmed) to `rev`. Never fails; a blank label or one the
  // rev already has changes nothing.
  void add(Rev rev, std::string_view label);
  // Detaches `label` (trimmed) from `rev`, dropping the rev once it has no
  // labels left. Never fails; an unknown rev or label changes nothing.
  void remove(Rev rev, std::string_view label);

  // The labels of `rev`, or nullptr when it has none. Valid until the next
  // add or remove.
  [[nodiscard]] const std::vector<std::string>* of(Rev rev) const;

  [[nodiscard]] bool empty() const noexcept { return map_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return map_.size(); }
  // Iteration in ascending rev order.
  [[nodiscard]] Map::const_iterator begin() const noexcept { return map_.begin(); }
  [[nodiscard]] Map::const_iterator end() const noexcept { return map_.end(); }
  [[nodiscard]] const Map& map() const noexcept { return map_; }

  friend bool operator==(const Tags&, const Tags&) = default;

 private:
  Map map_;
};

}  // namespace loomstave_store
