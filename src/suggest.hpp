// The "a similar subcommand exists" tip of an unrecognized subcommand.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace cli {

// The number of single-character insertions, deletions, substitutions and
// swaps of two neighbours that turn one text into the other (bytes, not
// characters; the optimal string alignment distance).
std::size_t edit_distance(std::string_view a, std::string_view b);

// The candidate nearest to the word when it is a near miss of it: one edit
// away, or two for a word of six letters or more; the first of equals in the
// candidates' order. Nothing when every candidate is farther ("foo" is not a
// near miss of "log", "lgo" is).
std::optional<std::string_view> nearest(std::string_view word, std::span<const std::string_view> candidates);

}  // namespace cli
