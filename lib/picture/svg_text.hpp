// The small writers the picture's SVG is made of: numbers in pixels and the
// base64 text of artwork.
#pragma once

#include <span>
#include <string>

#include <cstdint>

namespace loomstave_picture {

// The largest magnitude of a coordinate written, in pixels: beyond it a
// value is clamped (only a hostile document reaches it, where the picture is
// far past anything a renderer draws anyway).
inline constexpr double kMaxCoordinate = 1e15;

// Appends v rounded to 1/100, without trailing zeros or exponent ("12.8",
// "-3", "0.05"); NaN is written as 0.
void append_number(std::string& out, double v);

// Appends the standard base64 text of the bytes (padded).
void append_base64(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace loomstave_picture
