// The geometry of a document as the picture resolves it, in grid units
// before any scale: the forest of blocks (parents resolved, cycles cut), the
// anchor of each pin, the polyline of each route and the point at a
// fraction of its length. References that do not resolve are reported
// beside the result, which is always complete enough to draw.
#pragma once

#include <algorithm>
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

// Map positions by identifier: a table indexed by number when the numbers
// are dense enough (at most 4 per entity, plus 4096), else a binary search
// of the map. Refers to the map, which must outlive it.
template <class K, class T>
class EntityIndex {
 public:
  explicit EntityIndex(const loomstave_doc::EntityMap<K, T>& map) : map_(map) {
    const auto& entries = map.entries();
    if (entries.empty()) return;
    const std::uint64_t highest = entries.back().first.number();
    if (highest > 4 * std::uint64_t{entries.size()} + 4096) return;
    table_.assign(highest + 1, 0);
    for (std::size_t i = 0; i < entries.size(); ++i)
      table_[entries[i].first.number()] = static_cast<std::uint32_t>(i + 1);
  }
  [[nodiscard]] std::optional<std::size_t> find(loomstave_doc::Id<K> id) const {
    const auto& entries = map_.entries();
    if (!table_.empty() || entries.empty()) {
      if (id.number() >= table_.size() || table_[id.number()] == 0) return std::nullopt;
      return table_[id.number()] - 1;
    }
    const auto it = std::lower_bound(entries.begin(), entries.end(), id,
                                     [](const auto& e, const loomstave_doc::Id<K>& k) { return e.first < k; });
    if (it == entries.end() || it->first != id) return std::nullopt;
    return static_cast<std::size_t>(it - entries.begin());
  }

 private:
  const loomstave_doc::EntityMap<K, T>& map_;
  std::vector<std::uint32_t> table_;  // number -> position + 1; 0 for none
};

// Every pin's anchor and every route's path, resolved once for a document
// (a picture looks each up several times): the same values as pin_anchor
// and route_path, by map position. Refers to the content, which must
// outlive it.
class Resolved {
 public:
  explicit Resolved(const loomstave_doc::Content& content);
  [[nodiscard]] const PinAnchor& anchor(std::size_t pin) const { return anchors_[pin]; }
  [[nodiscard]] const RoutePath& path(std::size_t route) const { return paths_[route]; }
  [[nodiscard]] std::optional<std::size_t> route(loomstave_doc::Id<loomstave_doc::RouteKind> id) const {
    return routes_.find(id);
  }

 private:
  EntityIndex<loomstave_doc::RouteKind, loomstave_doc::Route> routes_;
  std::vector<PinAnchor> anchors_;
  std::vector<RoutePath> paths_;
};

}  // namespace loomstave_picture
