// The "a similar subcommand exists" tip of an unrecognized subcommand.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace cli {

// The number of single-character insertions, deletions and substitutions
// that turn one text into the other (bytes, not characters).
std::size_t edit_distance(std::string_view a, std::string_view b);

// The candidate nearest to the word within two edits, the first of equals
// in the candidates' order; nothing when every candidate is farther.
std::optional<std::string_view> nearest(std::string_view word, std::span<const std::string_view> candidates);

}  // namespace cli
