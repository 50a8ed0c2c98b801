// The geometry of a document as the picture resolves it, in grid units
// before any scale: the forest of blocks (parents resolved, cycles cut), the
// anchor of each pin, the polyline of each route and the point at a
// fraction of its length. References that do not resolve are reported
// beside the result, which is always complete enough to draw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "doc/document.hpp"

namespace loomstave_picture {

// A point on the grid. Grid values times the extent still fit: sums of a
// corner and a size stay within ±2^21.
struct GridXY {
  std::int64_t x = 0;
  std::int64_t y = 0;
  friend bool operator==(const GridXY&, const GridXY&) = default;
};

// A point in grid cells, not necessarily whole.
struct CellXY {
  double x = 0.0;
  double y = 0.0;
};

// The blocks as drawn: indices into content.blocks.entries(). A block whose
// parent is b0 is a root; so is one whose parent is missing or whose parent
// chain comes back to it (a cut, reported in `cuts`). Siblings are ordered
// largest first (then by identifier), so a block lying inside another one
// of the same level is drawn over it.
struct BlockForest {
  enum class Why : std::uint8_t { MissingParent, Cycle };
  struct Cut {
    std::size_t block;
    Why why;
  };
  std::vector<std::size_t> roots;
  std::vector<std::vector<std::size_t>> children;  // per block
  std::vector<Cut> cuts;                           // ascending by block
};

[[nodiscard]] BlockForest block_forest(const loomstave_doc::Content& content);

// Where a pin sits: on its owner's west or east edge, `offset` cells down
// from the owner's top edge. A pin whose owner is missing sits at the corner
// of its own rectangle, as a west pin, with `placed` false.
struct PinAnchor {
  GridXY at;
  loomstave_doc::PinSide side = loomstave_doc::PinSide::West;
  bool placed = false;
};

[[nodiscard]] PinAnchor pin_anchor(const loomstave_doc::Content& content, const loomstave_doc::Pin& pin);

// A route's points: its from pin's anchor, its waypoints, its to pin's
// anchor; an end whose pin is missing is left out (and named in the flags).
struct RoutePath {
  std::vector<GridXY> points;
  bool from_missing = false;
  bool to_missing = false;
};

[[nodiscard]] RoutePath route_path(const loomstave_doc::Content& content, const loomstave_doc::Route& route);

// The point `fraction` (clamped to [0, 1]) of the way along the polyline,
// measured by length; the first point for a polyline of no length, nullopt
// for one without points.
[[nodiscard]] std::optional<CellXY> point_along(const std::vector<GridXY>& points, double fraction);

}  // namespace loomstave_picture
