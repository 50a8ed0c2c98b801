/*
 * Maps roles and marks to fixed colours, and derives from a colour its tint towards white and its
 * hex text.
 */
#include "picture/palette.hpp"

#include <array>
#include <cstddef>

#include <fmt/format.h>

namespace loomstave_picture {

namespace {

// Indexed by the numeric value of the Role, so the order must follow its enumerators.
constexpr std::array<Rgb, 9> kRoles = {{
    {0x6e, 0x6e, 0x6e},
    {0xe6, 0x9f, 0x00},
    {0x56, 0xb4, 0xe9},
    {0x00, 0x9e, 0x73},
    {0xf0, 0xe4, 0x42},
    {0x00, 0x72, 0xb2},
    {0xd5, 0x5e, 0x00},
    {0xcc, 0x79, 0xa7},
    {0x00, 0x00, 0x00},
}};

// Scales the distance from white: 0x6e (110) at 18 % gives 255 - (145 * 18 + 50) / 100 = 229.
std::uint8_t mix(std::uint8_t c, unsigned percent) {
  // Rounded to the nearest level, so both renderers meet the same byte.
  return static_cast<std::uint8_t>(255u - ((255u - c) * percent + 50u) / 100u);
}

}  // namespace

Rgb role_colour(loomstave_doc::Role role) noexcept { return kRoles[static_cast<std::size_t>(role)]; }

Rgb tint(Rgb colour, unsigned percent) noexcept {
  // A larger percent could take the subtraction in mix below zero, where it wraps.
  if (percent > 100) percent = 100;
  return {mix(colour.r, percent), mix(colour.g, percent), mix(colour.b, percent)};
}

Rgb mark_colour(Mark mark) noexcept {
  switch (mark) {
    case Mark::Added: return {0x00, 0x9e, 0x73};
    case Mark::Modified: return {0x00, 0x72, 0xb2};
    case Mark::Removed: return {0xd5, 0x5e, 0x00};
  }
  // Reached only by a value outside the enumerators; gives black.
  return {};
}

std::string hex(Rgb colour) { return fmt::format("#{:02x}{:02x}{:02x}", colour.r, colour.g, colour.b); }

}  // namespace loomstave_picture
