// A picture rasterised to PNG through librsvg and cairo.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "picture/picture.hpp"

namespace loomstave_picture {

// The largest width or height, in pixels, rasterise draws.
inline constexpr std::uint64_t kMaxPixels = 16384;

struct RasterError {
  // Wider or taller than kMaxPixels.
  struct TooLarge {
    std::uint64_t width;
    std::uint64_t height;
  };
  // librsvg refused the SVG (its own message).
  struct Unreadable {
    std::string reason;
  };
  // Drawing or encoding failed (librsvg's or cairo's message).
  struct Failed {
    std::string reason;
  };
  std::variant<TooLarge, Unreadable, Failed> reason;

  // "the picture would be {w}×{h} pixels, more than 16384 on a side: choose a
  // smaller --scale", "the picture could not be read by librsvg: {}",
  // "the picture could not be rasterised: {}".
  [[nodiscard]] std::string display() const;
};

// The PNG bytes of the picture at its own width and height (8-bit RGBA).
// Refuses a picture over kMaxPixels on a side before anything is drawn.
// Thread-safe: each call has its own librsvg handle and cairo surface.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, RasterError> rasterise(const Picture& picture);

}  // namespace loomstave_picture
