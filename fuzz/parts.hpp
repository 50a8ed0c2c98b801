// Inputs that stand for several files at once: the parts of one input are
// separated by kSeparator, and a part that names a file starts with the name
// and a line feed. The separator is in the dictionaries, so the fuzzer splits
// and joins parts as readily as it edits bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace loomstave_fuzz {

inline constexpr std::string_view kSeparator = "\n--part--\n";

// A property every input must keep; the fuzzer reports the abort.
inline void check(bool ok) {
  if (!ok) std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return size == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(data), size);
}

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The parts in order; an input without a separator is one part.
inline std::vector<std::string_view> split(std::string_view input) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = input.find(kSeparator);
    if (at == std::string_view::npos) {
      parts.push_back(input);
      return parts;
    }
    parts.push_back(input.substr(0, at));
    input.remove_prefix(at + kSeparator.size());
  }
}

// A named part: the name up to the first line feed, then the content. A part
// without a line feed has no content.
inline std::pair<std::string_view, std::string_view> named(std::string_view part) {
  const std::size_t feed = part.find('\n');
  if (feed == std::string_view::npos) return {part, {}};
  return {part.substr(0, feed), part.substr(feed + 1)};
}

// The inverse of split, for building seeds.
inline std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += kSeparator;
    out += parts[i];
  }
  return out;
}

}  // namespace loomstave_fuzz
