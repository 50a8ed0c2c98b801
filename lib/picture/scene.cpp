/*
 * Turns a document's blocks, pins and routes into grid positions. block_forest works on positions
 * in the sorted block entries rather than on identifiers. pin_anchor and route_path look up what
 * they need at each call, while Resolved computes the same values once, anchors first because the
 * paths read them. A reference that does not resolve becomes a cut or a flag, and the rest is
 * still computed.
 */
#include "picture/scene.hpp"

#include <algorithm>
#include <cmath>

namespace loomstave_picture {

namespace {

using loomstave_doc::Block;
using loomstave_doc::BlockKind;
using loomstave_doc::Content;
using loomstave_doc::Id;

std::uint64_t area(const Block& b) noexcept { return std::uint64_t{b.rect.size.w} * b.rect.size.h; }

}  // namespace

// Resolves each parent to a position, marks the blocks on a cycle, then hands out roots and
// children. Cutting waits for the last pass, since the walks need the parent links intact.
BlockForest block_forest(const Content& content) {
  const auto& blocks = content.blocks.entries();
  const std::size_t n = blocks.size();
  constexpr std::size_t kRoot = static_cast<std::size_t>(-1);
  BlockForest forest;
  forest.children.resize(n);

  std::vector<std::size_t> parent(n, kRoot);
  std::vector<bool> missing(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    const Id<BlockKind> p = blocks[i].second->parent;
    if (p.number() == 0) continue;
    // A binary search, so the entries must be ascending by identifier.
    const auto it = std::lower_bound(blocks.begin(), blocks.end(), p,
                                     [](const auto& entry, const Id<BlockKind>& id) { return entry.first < id; });
    if (it == blocks.end() || it->first != p) {
      missing[i] = true;
      continue;
    }
    parent[i] = static_cast<std::size_t>(it - blocks.begin());
  }

  // Walk each chain once: 0 unseen, 1 on the walk in progress, 2 settled.
  std::vector<std::uint8_t> state(n, 0);
  std::vector<bool> on_cycle(n, false);
  std::vector<std::size_t> walk;
  for (std::size_t start = 0; start < n; ++start) {
    if (state[start] != 0) continue;
    walk.clear();
    std::size_t at = start;
    // Stops at a root, at a block of an earlier walk (its cycle, if any, already marked) or at one
    // of its own. With A under B, B under C and C under B, the walk from A is A, B, C and returns
    // to B: B and C are on the cycle, A only leads into it.
    while (at != kRoot && state[at] == 0) {
      state[at] = 1;
      walk.push_back(at);
      at = parent[at];
    }
    if (at != kRoot && state[at] == 1) {
      // The chain came back to a block of this walk: from there on it is the cycle.
      const auto first = std::find(walk.begin(), walk.end(), at);
      for (auto it = first; it != walk.end(); ++it) on_cycle[*it] = true;
    }
    for (const std::size_t b : walk) state[b] = 2;
  }

  for (std::size_t i = 0; i < n; ++i) {
    if (missing[i]) forest.cuts.push_back({i, BlockForest::Why::MissingParent});
    if (on_cycle[i]) {
      forest.cuts.push_back({i, BlockForest::Why::Cycle});
      // Each block of a cycle becomes a root, not just one of them; a block that merely hangs from
      // the cycle keeps its parent. Must come before the test below, which reads parent[i].
      parent[i] = kRoot;
    }
    if (parent[i] == kRoot) {
      forest.roots.push_back(i);
    } else {
      forest.children[parent[i]].push_back(i);
    }
  }
  const auto larger_first = [&](std::size_t a, std::size_t b) {
    const std::uint64_t aa = area(*blocks[a].second), ab = area(*blocks[b].second);
    // Equal areas fall back to the index, which follows identifier order, so the drawing order is
    // fixed.
    return aa != ab ? aa > ab : a < b;
  };
  std::sort(forest.roots.begin(), forest.roots.end(), larger_first);
  for (auto& c : forest.children) std::sort(c.begin(), c.end(), larger_first);
  return forest;
}

namespace {

PinAnchor anchor_on(const Block* owner, const loomstave_doc::Pin& pin) {
  PinAnchor anchor;
  if (owner == nullptr) {
    anchor.at = {pin.rect.top_left.x, pin.rect.top_left.y};
    return anchor;
  }
  const Block& b = *owner;
  anchor.placed = true;
  anchor.side = pin.slot.side;
  // A block at x 10 and 4 wide puts a west pin at 10 and an east pin at 14.
  anchor.at.x = std::int64_t{b.rect.top_left.x} +
                (pin.slot.side == loomstave_doc::PinSide::East ? std::int64_t{b.rect.size.w} : 0);
  anchor.at.y = std::int64_t{b.rect.top_left.y} + pin.slot.offset;
  return anchor;
}

}  // namespace

PinAnchor pin_anchor(const Content& content, const loomstave_doc::Pin& pin) {
  const auto* owner = content.blocks.find(pin.owner);
  return anchor_on(owner != nullptr ? owner->get() : nullptr, pin);
}

RoutePath route_path(const Content& content, const loomstave_doc::Route& route) {
  RoutePath path;
  path.points.reserve(route.waypoints.size() + 2);
  if (const auto* from = content.pins.find(route.from)) {
    path.points.push_back(pin_anchor(content, **from).at);
  } else {
    path.from_missing = true;
  }
  for (const auto& w : route.waypoints) path.points.push_back({w.pos.x, w.pos.y});
  if (const auto* to = content.pins.find(route.to)) {
    path.points.push_back(pin_anchor(content, **to).at);
  } else {
    path.to_missing = true;
  }
  return path;
}

// Walks the segments, using up the wanted length. For (0,0), (4,0), (4,6) and 0.5 the total is 10
// and left starts at 5; the first segment takes 4, and the remaining 1 of the second's 6 gives
// (4,1).
std::optional<CellXY> point_along(const std::vector<GridXY>& points, double fraction) {
  if (points.empty()) return std::nullopt;
  if (!(fraction > 0.0)) fraction = 0.0;  // NaN too
  if (fraction > 1.0) fraction = 1.0;
  const auto seg = [&](std::size_t i) {
    const auto dx = static_cast<double>(points[i + 1].x - points[i].x);
    const auto dy = static_cast<double>(points[i + 1].y - points[i].y);
    return std::sqrt(dx * dx + dy * dy);
  };
  double total = 0.0;
  for (std::size_t i = 0; i + 1 < points.size(); ++i) total += seg(i);
  const CellXY first{static_cast<double>(points[0].x), static_cast<double>(points[0].y)};
  if (!(total > 0.0)) return first;
  double left = fraction * total;
  for (std::size_t i = 0; i + 1 < points.size(); ++i) {
    const double len = seg(i);
    // The len test skips repeated points, which would divide by zero.
    if (left <= len && len > 0.0) {
      const double t = left / len;
      return CellXY{static_cast<double>(points[i].x) + t * static_cast<double>(points[i + 1].x - points[i].x),
                    static_cast<double>(points[i].y) + t * static_cast<double>(points[i + 1].y - points[i].y)};
    }
    left -= len;
  }
  // Reached when rounding leaves a little of left after the last segment.
  return CellXY{static_cast<double>(points.back().x), static_cast<double>(points.back().y)};
}

Resolved::Resolved(const Content& content) : routes_(content.routes) {
  const EntityIndex<loomstave_doc::BlockKind, Block> blocks(content.blocks);
  const EntityIndex<loomstave_doc::PinKind, loomstave_doc::Pin> pins(content.pins);
  anchors_.reserve(content.pins.size());
  for (const auto& [id, pin] : content.pins) {
    const auto owner = blocks.find(pin->owner);
    // Pushed in map order, so a position from pins.find below is also the pin's place in anchors_.
    anchors_.push_back(anchor_on(owner ? content.blocks.entries()[*owner].second.get() : nullptr, *pin));
  }
  paths_.reserve(content.routes.size());
  for (const auto& [id, route] : content.routes) {
    // The same steps as route_path with the anchors already computed; the two have to change
    // together.
    RoutePath path;
    path.points.reserve(route->waypoints.size() + 2);
    if (const auto from = pins.find(route->from)) {
      path.points.push_back(anchors_[*from].at);
    } else {
      path.from_missing = true;
    }
    for (const auto& w : route->waypoints) path.points.push_back({w.pos.x, w.pos.y});
    if (const auto to = pins.find(route->to)) {
      path.points.push_back(anchors_[*to].at);
    } else {
      path.to_missing = true;
    }
    paths_.push_back(std::move(path));
  }
}

}  // namespace loomstave_picture
