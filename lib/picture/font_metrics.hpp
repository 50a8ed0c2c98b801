// Advance widths of DejaVu Sans and DejaVu Sans Bold for a few common ranges
// of code points (generated table, see scripts/gen_font_metrics.py).
#pragma once

#include <cstddef>
#include <cstdint>

namespace loomstave_picture::font_metrics {

// Code points lo..hi (inclusive) have their widths at kRegular[start +
// cp - lo] and kBold[start + cp - lo].
struct WidthRange {
  std::uint32_t lo;
  std::uint32_t hi;
  std::uint32_t start;
};

// Sorted, disjoint ranges.
extern const WidthRange kRanges[];
extern const std::size_t kRangeCount;

// In 1/2048 em; kMissing where the face has no glyph.
extern const std::uint16_t kRegular[];
extern const std::uint16_t kBold[];
inline constexpr std::uint16_t kMissing = 0xFFFF;
inline constexpr double kUnitsPerEm = 2048.0;

}  // namespace loomstave_picture::font_metrics
