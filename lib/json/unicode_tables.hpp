// Unicode character data for quoted literals (generated table, see
// scripts/gen_unicode_tables.py).
#pragma once

#include <cstddef>
#include <cstdint>

namespace loomstave_json::unicode {

struct CodeRange {
  std::uint32_t lo;
  std::uint32_t hi;  // inclusive
};

// Sorted, disjoint ranges of the code points a quoted literal escapes.
extern const CodeRange kEscaped[];
extern const std::size_t kEscapedCount;

// Whether a quoted literal writes code point `cp` as \u{hex}.
[[nodiscard]] bool is_escaped(std::uint32_t cp) noexcept;

}  // namespace loomstave_json::unicode
