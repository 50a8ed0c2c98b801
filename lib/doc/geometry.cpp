/*
 * Checks coordinates, sizes, pin slots and fixed-point values against their ranges and reads them
 * from JSON. Grid points, grid sizes and pin slots have a Raw form without range rules, which
 * check() converts through from() once the whole record is read. Grid points, grid sizes and both
 * kinds of rectangle first try a compact one-step read and turn to the field tables when it
 * declines. Both ways have to accept the same values and give the same result.
 */
#include "doc/geometry.hpp"

#include <fmt/format.h>

namespace loomstave_doc {

using loomstave_json::Status;

namespace {

// Joins lambdas into one visitor for std::visit, each bringing its own call operator. A new
// alternative in OutOfExtent::reason without a lambda that takes it stops the build.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// Both ends are compared directly, as taking the absolute value would overflow for the lowest
// int32.
constexpr bool in_extent(std::int32_t v) noexcept { return v >= -DOCUMENT_EXTENT && v <= DOCUMENT_EXTENT; }
// An unsigned value has no lower end to test; the cast keeps both sides of the comparison
// unsigned.
constexpr bool in_extent(std::uint32_t v) noexcept { return v <= static_cast<std::uint32_t>(DOCUMENT_EXTENT); }

// Converts a record just read in its unchecked form; a range error is placed
// at the record's last byte.
template <class Checked, class Raw>
Status check(ReadContext& cx, const Raw& raw, Checked& out) {
  // out is written after the check has passed, so a rejected value leaves it as it was.
  auto checked = Checked::from(raw);
  if (!checked) return std::unexpected(cx.reader.error_on_value(checked.error().display()));
  out = *checked;
  return {};
}

constexpr std::array<Field<RawGridPoint>, 2> RAW_GRID_POINT = {
    field<&RawGridPoint::x>("x"),
    field<&RawGridPoint::y>("y"),
};
constexpr std::array<Field<RawGridSize>, 2> RAW_GRID_SIZE = {
    field<&RawGridSize::w>("w"),
    field<&RawGridSize::h>("h"),
};
// There is no Raw form here because the range rules belong to the corner and the size separately;
// nothing limits their sum.
constexpr std::array<Field<GridRect>, 2> GRID_RECT = {
    field<&GridRect::top_left>("top_left"),
    field<&GridRect::size>("size"),
};
constexpr std::array<Field<RawPinSlot>, 2> RAW_PIN_SLOT = {
    field<&RawPinSlot::side>("side"),
    field<&RawPinSlot::offset>("offset"),
};
constexpr std::array<Field<Waypoint>, 2> WAYPOINT = {
    field<&Waypoint::pos>("pos"),
    field<&Waypoint::locked>("locked"),
};
constexpr std::array<Field<ScreenPoint>, 2> SCREEN_POINT = {
    field<&ScreenPoint::x>("x"),
    field<&ScreenPoint::y>("y"),
};
constexpr std::array<Field<ScreenSize>, 2> SCREEN_SIZE = {
    field<&ScreenSize::w>("w"),
    field<&ScreenSize::h>("h"),
};
constexpr std::array<Field<ScreenRect>, 2> SCREEN_RECT = {
    field<&ScreenRect::top_left>("top_left"),
    field<&ScreenRect::size>("size"),
};

// The bounds of the integers of the compact forms below: any value outside
// them is left to the general read, which reports it.
constexpr std::int64_t kExtent = DOCUMENT_EXTENT;
constexpr std::int64_t kCoordLo[] = {-kExtent, -kExtent};
constexpr std::int64_t kCoordHi[] = {kExtent, kExtent};
constexpr std::int64_t kSizeLo[] = {0, 0};
// The bounds pair up with the # marks of the shape in order: x, y, w, h. The zeros rule out a
// negative w or h, which the casts to unsigned rely on.
constexpr std::int64_t kRectLo[] = {-kExtent, -kExtent, 0, 0};
constexpr std::int64_t kRectHi[] = {kExtent, kExtent, kExtent, kExtent};
// Width and height may be negative here, since they are FracVal values and share its range.
constexpr std::int64_t kScreenLo[] = {-SCREEN_RANGE, -SCREEN_RANGE, -SCREEN_RANGE, -SCREEN_RANGE};
constexpr std::int64_t kScreenHi[] = {SCREEN_RANGE, SCREEN_RANGE, SCREEN_RANGE, SCREEN_RANGE};

// Points, sizes and rectangles as the editor writes them, read in one step
// (Reader::integers_shaped); every other spelling goes key by key.
constexpr char kPointShape[] = R"({"x":#,"y":#})";
constexpr char kSizeShape[] = R"({"w":#,"h":#})";
constexpr char kRectShape[] = R"({"top_left":{"x":#,"y":#},"size":{"w":#,"h":#}})";

// The narrowing loses nothing because the callers pass values already held within the bounds
// above.
constexpr std::int32_t coordinate(std::int64_t v) noexcept { return static_cast<std::int32_t>(v); }
constexpr std::uint32_t extent(std::int64_t v) noexcept { return static_cast<std::uint32_t>(v); }

}  // namespace

std::string OutOfExtent::display() const {
  return std::visit(
      Overloaded{
          [](const Coordinate& c) {
            return fmt::format("coordinate {} is outside the document extent (±{})", c.value, DOCUMENT_EXTENT);
          },
          [](const Extent& e) {
            return fmt::format("extent {} exceeds the document extent ({})", e.value, DOCUMENT_EXTENT);
          },
          [](const Slot& s) {
            return fmt::format("pin slot {} is outside the document extent ({})", s.value, DOCUMENT_EXTENT);
          },
          [](const Fraction& f) {
            return fmt::format("fixed-point value {} is outside the screen range (±{})", f.value, SCREEN_RANGE);
          },
      },
      reason);
}

// x is tested first, so when both are out of range the error carries x's value. The limits
// themselves are allowed.
std::expected<GridPoint, OutOfExtent> GridPoint::from(RawGridPoint raw) noexcept {
  if (!in_extent(raw.x)) return std::unexpected(OutOfExtent{OutOfExtent::Coordinate{raw.x}});
  if (!in_extent(raw.y)) return std::unexpected(OutOfExtent{OutOfExtent::Coordinate{raw.y}});
  return GridPoint{raw.x, raw.y};
}

std::expected<GridSize, OutOfExtent> GridSize::from(RawGridSize raw) noexcept {
  if (!in_extent(raw.w)) return std::unexpected(OutOfExtent{OutOfExtent::Extent{raw.w}});
  if (!in_extent(raw.h)) return std::unexpected(OutOfExtent{OutOfExtent::Extent{raw.h}});
  return GridSize{raw.w, raw.h};
}

// The offset alone has a range rule; side is passed on as read.
std::expected<PinSlot, OutOfExtent> PinSlot::from(RawPinSlot raw) noexcept {
  if (!in_extent(raw.offset)) return std::unexpected(OutOfExtent{OutOfExtent::Slot{raw.offset}});
  return PinSlot{raw.side, raw.offset};
}

// Both ends are included: SCREEN_RANGE is accepted and SCREEN_RANGE + 1 is not.
std::expected<FracVal, OutOfExtent> FracVal::from(std::int64_t raw) noexcept {
  if (raw < -SCREEN_RANGE || raw > SCREEN_RANGE) return std::unexpected(OutOfExtent{OutOfExtent::Fraction{raw}});
  return FracVal(raw);
}

Status read_value(ReadContext& cx, RawGridPoint& out) {
  return read_record<RAW_GRID_POINT>(cx, out, "struct RawGridPoint");
}

Status read_value(ReadContext& cx, GridPoint& out) {
  // {"x":3,"y":-4} gives v = 3, -4 and returns at once; with a space after a colon the same point
  // goes through RawGridPoint. The second read starts on the same value, so it depends on a
  // declined compact read having consumed nothing.
  if (std::int64_t v[2]; cx.reader.integers_shaped<kPointShape>(kCoordLo, kCoordHi, v)) {
    out = GridPoint{coordinate(v[0]), coordinate(v[1])};
    return {};
  }
  RawGridPoint raw;
  if (auto s = read_value(cx, raw); !s) return s;
  return check(cx, raw, out);
}

Status read_value(ReadContext& cx, RawGridSize& out) {
  return read_record<RAW_GRID_SIZE>(cx, out, "struct RawGridSize");
}

Status read_value(ReadContext& cx, GridSize& out) {
  // kCoordHi serves as the upper bound here too, since sizes and coordinates share the document
  // extent as their limit.
  if (std::int64_t v[2]; cx.reader.integers_shaped<kSizeShape>(kSizeLo, kCoordHi, v)) {
    out = GridSize{extent(v[0]), extent(v[1])};
    return {};
  }
  RawGridSize raw;
  if (auto s = read_value(cx, raw); !s) return s;
  return check(cx, raw, out);
}

Status read_value(ReadContext& cx, GridRect& out) {
  if (std::int64_t v[4]; cx.reader.integers_shaped<kRectShape>(kRectLo, kRectHi, v)) {
    out = GridRect{GridPoint{coordinate(v[0]), coordinate(v[1])}, GridSize{extent(v[2]), extent(v[3])}};
    return {};
  }
  return read_record<GRID_RECT>(cx, out, "struct GridRect");
}

Status read_value(ReadContext& cx, RawPinSlot& out) { return read_record<RAW_PIN_SLOT>(cx, out, "struct RawPinSlot"); }

Status read_value(ReadContext& cx, PinSlot& out) {
  RawPinSlot raw;
  if (auto s = read_value(cx, raw); !s) return s;
  return check(cx, raw, out);
}

Status read_value(ReadContext& cx, Waypoint& out) { return read_record<WAYPOINT>(cx, out, "struct Waypoint"); }

// The value is a bare integer, not a record, so check() takes the number itself as its raw form
// and places a range error on it.
Status read_value(ReadContext& cx, FracVal& out) {
  auto raw = cx.reader.i64();
  if (!raw) return std::unexpected(std::move(raw.error()));
  return check(cx, *raw, out);
}

Status read_value(ReadContext& cx, ScreenPoint& out) {
  return read_record<SCREEN_POINT>(cx, out, "struct ScreenPoint");
}

Status read_value(ReadContext& cx, ScreenSize& out) { return read_record<SCREEN_SIZE>(cx, out, "struct ScreenSize"); }

Status read_value(ReadContext& cx, ScreenRect& out) {
  // kScreenLo and kScreenHi must not be wider than the range in FracVal::from: the results are
  // dereferenced untested, and doing that to an error is undefined behaviour.
  if (std::int64_t v[4]; cx.reader.integers_shaped<kRectShape>(kScreenLo, kScreenHi, v)) {
    // In range, so every FracVal::from holds a value.
    out = ScreenRect{ScreenPoint{*FracVal::from(v[0]), *FracVal::from(v[1])},
                     ScreenSize{*FracVal::from(v[2]), *FracVal::from(v[3])}};
    return {};
  }
  return read_record<SCREEN_RECT>(cx, out, "struct ScreenRect");
}

}  // namespace loomstave_doc
