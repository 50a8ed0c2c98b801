// The colours of a picture: one per role, one per mark, and the inks and
// paper. Roles take the Okabe–Ito palette, whose eight colours stay apart
// for readers with any of the common colour-vision deficiencies, plus a
// neutral grey for the default role; the marks take three of those colours
// and differ in line style as well, so no mark is told by colour alone.
#pragma once

#include <cstdint>
#include <string>

#include "doc/values.hpp"
#include "picture/picture.hpp"

namespace loomstave_picture {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// Accent0 neutral grey #6e6e6e, Accent1 orange #e69f00, Accent2 sky blue
// #56b4e9, Accent3 bluish green #009e73, Accent4 yellow #f0e442, Accent5
// blue #0072b2, Accent6 vermillion #d55e00, Accent7 reddish purple #cc79a7,
// Accent8 black #000000.
[[nodiscard]] Rgb role_colour(loomstave_doc::Role role) noexcept;

// The colour mixed with white: `percent` of the colour (0 gives white).
// Block fills are role tints of 18 %. Areas lie over the blocks, their role
// colour at 10 % opacity.
[[nodiscard]] Rgb tint(Rgb colour, unsigned percent) noexcept;
inline constexpr unsigned kBlockTint = 18;
inline constexpr unsigned kAreaTint = 10;

// Added bluish green #009e73 (solid halo), Modified blue #0072b2 (dotted
// halo), Removed vermillion #d55e00 (the entity itself dashed).
[[nodiscard]] Rgb mark_colour(Mark mark) noexcept;

inline constexpr Rgb kPaper{255, 255, 255};  // the background
inline constexpr Rgb kInk{26, 26, 26};       // text
inline constexpr Rgb kQuietInk{96, 96, 96};  // type labels, tags, empty outlines

// "#rrggbb", lowercase.
[[nodiscard]] std::string hex(Rgb colour);

}  // namespace loomstave_picture
