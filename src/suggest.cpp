/*
 * Compares a mistyped word with each candidate by filling an edit-distance table row by row, and
 * keeps the closest one within the limit.
 */
#include "suggest.hpp"

#include <algorithm>
#include <vector>

namespace cli {

std::size_t edit_distance(std::string_view a, std::string_view b) {
  // Three rows of the table: two back, the one before, this one.
  std::vector<std::size_t> two(b.size() + 1);
  std::vector<std::size_t> one(b.size() + 1);
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) one[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({one[j] + 1, row[j - 1] + 1, one[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        row[j] = std::min(row[j], two[j - 2] + 1);
      }
    }
    // After both swaps `two` holds the previous row, `one` the row just filled, and `row` is
    // scratch for the next pass to overwrite.
    std::swap(two, one);
    std::swap(one, row);
  }
  return one[b.size()];
}

std::optional<std::string_view> nearest(std::string_view word, std::span<const std::string_view> candidates) {
  const std::size_t most = word.size() >= 6 ? 2 : 1;
  std::optional<std::string_view> best;
  // Starting one above the limit lets the strict `<` below both reject far candidates and keep the
  // first of equals.
  std::size_t best_distance = most + 1;
  for (const std::string_view name : candidates) {
    const std::size_t d = edit_distance(word, name);
    if (d < best_distance) best = name, best_distance = d;
  }
  return best;
}

}  // namespace cli
