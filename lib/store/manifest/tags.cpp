/*
 * Edits and looks up each rev's sorted label list; add and remove trim and binary-search in the
 * same way, so remove finds a label exactly where add would have put it.
 */
#include "store/manifest/tags.hpp"

#include <algorithm>

#include "store/text.hpp"

namespace loomstave_store {

void Tags::add(Rev rev, std::string_view label) {
  const std::string_view trimmed = trim_unicode(label);
  if (trimmed.empty()) {
    return;
  }
  // operator[] creates a missing list, so the blank check has to come first: a blank label would
  // otherwise leave an empty list under the rev.
  auto& labels = map_[rev];
  // std::string compares as unsigned bytes (char_traits<char>::lt), which is
  // the order the lists keep.
  const auto at = std::lower_bound(labels.begin(), labels.end(), trimmed,
                                   [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
  if (at != labels.end() && *at == trimmed) {
    return;
  }
  labels.insert(at, std::string(trimmed));
}

void Tags::remove(Rev rev, std::string_view label) {
  const std::string_view trimmed = trim_unicode(label);
  if (trimmed.empty()) {
    return;
  }
  const auto found = map_.find(rev);
  if (found == map_.end()) {
    return;
  }
  auto& labels = found->second;
  const auto at = std::lower_bound(labels.begin(), labels.end(), trimmed,
                                   [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
  if (at == labels.end() || *at != trimmed) {
    return;
  }
  labels.erase(at);
  // Dropping the key with its last label lets of() answer nullptr, and keeps sets with equal
  // labels comparing equal.
  if (labels.empty()) {
    map_.erase(found);
  }
}

const std::vector<std::string>* Tags::of(Rev rev) const {
  const auto found = map_.find(rev);
  return found == map_.end() ? nullptr : &found->second;
}

}  // namespace loomstave_store
