/*
 * Picks the known name closest to a mistyped word: nearest runs edit_distance against each
 * candidate and keeps the smallest result.
 */
#include "suggest.hpp"

#include <algorithm>
#include <vector>

namespace cli {

std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      // diagonal is the previous row's value at j - 1, saved before it was overwritten, so one row
      // serves for the whole table.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0u : 1u)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::optional<std::string_view> nearest(std::string_view word, std::span<const std::string_view> candidates) {
  std::optional<std::string_view> best;
  // With the strict comparison below, 3 admits distances 0 to 2.
  std::size_t best_distance = 3;
  for (const std::string_view name : candidates) {
    const std::size_t d = edit_distance(word, name);
    if (d < best_distance) best = name, best_distance = d;
  }
  return best;
}

}  // namespace cli
