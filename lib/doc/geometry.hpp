// Grid and screen geometry, the document's range limits, and OutOfExtent.
//
// Grid values (blocks, pins, areas, texts, waypoints) are bounded by the
// document extent; screen values (FracVal: artwork placements, label offsets,
// positions along a route) by the screen range. Checked types are read in the
// shape of their unchecked forms and converted right after, so a range error
// is reported at the unchecked record's closing brace or bracket (a FracVal's
// at its number).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "doc/values.hpp"
#include "json/reader.hpp"

namespace loomstave_doc {

// Largest magnitude of a grid coordinate; largest grid width, height and pin
// slot offset. Inclusive.
inline constexpr std::int32_t DOCUMENT_EXTENT = 1 << 20;
// Largest magnitude of a FracVal. Inclusive.
inline constexpr std::int64_t SCREEN_RANGE = std::int64_t{1} << 48;

// A range check that failed, with the offending value.
struct OutOfExtent {
  struct Coordinate {
    std::int32_t value;
    friend bool operator==(const Coordinate&, const Coordinate&) = default;
  };
  struct Extent {
    std::uint32_t value;
    friend bool operator==(const Extent&, const Extent&) = default;
  };
  struct Slot {
    std::uint32_t value;
    friend bool operator==(const Slot&, const Slot&) = default;
  };
  struct Fraction {
    std::int64_t value;
    friend bool operator==(const Fraction&, const Fraction&) = default;
  };
  std::variant<Coordinate, Extent, Slot, Fraction> reason;

  // "coordinate {} is outside the document extent (±1048576)",
  // "extent {} exceeds the document extent (1048576)",
  // "pin slot {} is outside the document extent (1048576)",
  // "fixed-point value {} is outside the screen range (±281474976710656)".
  [[nodiscard]] std::string display() const;
  friend bool operator==(const OutOfExtent&, const OutOfExtent&) = default;
};

// --- grid ---

struct RawGridPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const RawGridPoint&, const RawGridPoint&) = default;
};

// Both coordinates in [-DOCUMENT_EXTENT, DOCUMENT_EXTENT].
struct GridPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  // x is checked before y.
  [[nodiscard]] static std::expected<GridPoint, OutOfExtent> from(RawGridPoint raw) noexcept;
  friend bool operator==(const GridPoint&, const GridPoint&) = default;
};

struct RawGridSize {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  friend bool operator==(const RawGridSize&, const RawGridSize&) = default;
};

// Both in [0, DOCUMENT_EXTENT].
struct GridSize {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  // w is checked before h.
  [[nodiscard]] static std::expected<GridSize, OutOfExtent> from(RawGridSize raw) noexcept;
  friend bool operator==(const GridSize&, const GridSize&) = default;
};

// A corner plus a size; the far corner may lie beyond the extent.
struct GridRect {
  GridPoint top_left;
  GridSize size;
  friend bool operator==(const GridRect&, const GridRect&) = default;
};

struct RawPinSlot {
  PinSide side = PinSide::West;
  std::uint32_t offset = 0;
  friend bool operator==(const RawPinSlot&, const RawPinSlot&) = default;
};

// The place of a pin on its owner block's edge; offset in [0, DOCUMENT_EXTENT].
struct PinSlot {
  PinSide side = PinSide::West;
  std::uint32_t offset = 0;
  [[nodiscard]] static std::expected<PinSlot, OutOfExtent> from(RawPinSlot raw) noexcept;
  friend bool operator==(const PinSlot&, const PinSlot&) = default;
};

// One bend point of a route.
struct Waypoint {
  GridPoint pos;
  bool locked = false;
  friend bool operator==(const Waypoint&, const Waypoint&) = default;
};

// --- screen ---

// A fixed-point screen value in [-SCREEN_RANGE, SCREEN_RANGE], kept as its raw
// integer (never converted to another unit here).
class FracVal {
 public:
  constexpr FracVal() = default;
  [[nodiscard]] static std::expected<FracVal, OutOfExtent> from(std::int64_t raw) noexcept;
  [[nodiscard]] constexpr std::int64_t raw() const noexcept { return raw_; }
  friend auto operator<=>(const FracVal&, const FracVal&) = default;

 private:
  constexpr explicit FracVal(std::int64_t raw) noexcept : raw_(raw) {}
  std::int64_t raw_ = 0;
};

struct ScreenPoint {
  FracVal x;
  FracVal y;
  friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

struct ScreenSize {
  FracVal w;
  FracVal h;
  friend bool operator==(const ScreenSize&, const ScreenSize&) = default;
};

struct ScreenRect {
  ScreenPoint top_left;
  ScreenSize size;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

// --- reading (record rules in values.hpp) ---

loomstave_json::Status read_value(ReadContext& cx, RawGridPoint& out);  // "struct RawGridPoint"
loomstave_json::Status read_value(ReadContext& cx, GridPoint& out);     // read as RawGridPoint, checked
loomstave_json::Status read_value(ReadContext& cx, RawGridSize& out);   // "struct RawGridSize"
loomstave_json::Status read_value(ReadContext& cx, GridSize& out);      // read as RawGridSize, checked
loomstave_json::Status read_value(ReadContext& cx, GridRect& out);      // "struct GridRect"
loomstave_json::Status read_value(ReadContext& cx, RawPinSlot& out);    // "struct RawPinSlot"
loomstave_json::Status read_value(ReadContext& cx, PinSlot& out);       // read as RawPinSlot, checked
loomstave_json::Status read_value(ReadContext& cx, Waypoint& out);      // "struct Waypoint"
loomstave_json::Status read_value(ReadContext& cx, FracVal& out);       // an i64, checked
loomstave_json::Status read_value(ReadContext& cx, ScreenPoint& out);   // "struct ScreenPoint"
loomstave_json::Status read_value(ReadContext& cx, ScreenSize& out);    // "struct ScreenSize"
loomstave_json::Status read_value(ReadContext& cx, ScreenRect& out);    // "struct ScreenRect"

}  // namespace loomstave_doc
