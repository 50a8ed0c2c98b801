// Text measured and broken into lines without a font engine, from the
// advance widths of DejaVu Sans (font_metrics): kerning and shaping are left
// out, so a width is an estimate within a few per cent for Latin, Greek and
// Cyrillic text. Code points outside the tables count as 1 em when East
// Asian wide, 0 when combining, and 0.6 em otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace loomstave_picture {

enum class Face { Regular, Bold };

// The advance of one code point, in em.
[[nodiscard]] double advance_em(std::uint32_t code_point, Face face) noexcept;

// The width of a line of valid UTF-8 text, in em (invalid bytes count as
// 0.6 em each).
[[nodiscard]] double width_em(std::string_view text, Face face) noexcept;

// The lines of a text: a line feed ends a line; with `max_em`, a line is
// broken at the last space that keeps it within max_em (the space dropped),
// and a word wider than a line alone is broken between characters. The
// views point into `text`. An empty text is one empty line.
[[nodiscard]] std::vector<std::string_view> wrap(std::string_view text, std::optional<double> max_em, Face face);

}  // namespace loomstave_picture
