// The tag set of a history: for each rev, the labels its tag rows attached.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "doc/rev.hpp"
#include "store/text.hpp"

namespace loomstave_store {

using loomstave_doc::Rev;

// Labels in byte order (std::string_view compares as unsigned bytes, a
// shorter prefix first).
struct LabelOrder {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a < b; }
};

// An ordered map rev -> labels. Each rev's labels are kept in the order
// `Less` gives (byte order) without duplicates; no rev keeps an empty set, so
// a rev without labels has no key. Labels are stored trimmed of Unicode white
// space; a label that trims to nothing is never stored.
//
// Each rev's labels are a balanced tree, so a fold of n tag and untag rows
// costs O(n log n) whatever order the labels come in (a sorted list would
// move every label already held for each one that sorts before them all).
// `Less` is a parameter so that tests can count the comparisons.
template <class Less = LabelOrder>
class BasicTags {
 public:
  using Labels = std::set<std::string, Less>;
  // The tag map as lists, for whoever lays the tags out.
  using Map = std::map<Rev, std::vector<std::string>>;

  BasicTags() = default;
  explicit BasicTags(Less less) : less_(std::move(less)) {}

  // Attaches `label` (trimmed) to `rev`. Never fails; a blank label or one the
  // rev already has changes nothing.
  void add(Rev rev, std::string_view label) {
    const std::string_view trimmed = trim_unicode(label);
    if (trimmed.empty()) {
      return;
    }
    auto found = map_.try_emplace(rev, less_).first;
    Labels& labels = found->second;
    if (labels.find(trimmed) == labels.end()) {
      labels.emplace(trimmed);
    }
  }

  // Detaches `label` (trimmed) from `rev`, dropping the rev once it has no
  // labels left. Never fails; an unknown rev or label changes nothing.
  void remove(Rev rev, std::string_view label) {
    const std::string_view trimmed = trim_unicode(label);
    if (trimmed.empty()) {
      return;
    }
    const auto found = map_.find(rev);
    if (found == map_.end()) {
      return;
    }
    const auto at = found->second.find(trimmed);
    if (at == found->second.end()) {
      return;
    }
    found->second.erase(at);
    if (found->second.empty()) {
      map_.erase(found);
    }
  }

  // The labels of `rev` in order; empty when it has none.
  [[nodiscard]] std::vector<std::string> of(Rev rev) const {
    const auto found = map_.find(rev);
    if (found == map_.end()) {
      return {};
    }
    return {found->second.begin(), found->second.end()};
  }

  [[nodiscard]] bool empty() const noexcept { return map_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return map_.size(); }
  // Iteration in ascending rev order, each rev with its labels in order.
  [[nodiscard]] auto begin() const noexcept { return map_.begin(); }
  [[nodiscard]] auto end() const noexcept { return map_.end(); }
  // The whole map as lists.
  [[nodiscard]] Map map() const {
    Map out;
    for (const auto& [rev, labels] : map_) {
      out.emplace_hint(out.end(), rev, std::vector<std::string>(labels.begin(), labels.end()));
    }
    return out;
  }

  friend bool operator==(const BasicTags& a, const BasicTags& b) { return a.map_ == b.map_; }

 private:
  Less less_;
  std::map<Rev, Labels> map_;
};

using Tags = BasicTags<>;

}  // namespace loomstave_store
