// The geometry the picture resolves: the block forest with its cuts, pin
// anchors, route polylines and points along them.
#include "picture/scene.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doc/document.hpp"
#include "support/document_gen.hpp"

namespace {

using namespace loomstave_picture;  // NOLINT: test file
namespace doc = loomstave_doc;

doc::Document read(const std::string& json) {
  auto d = doc::read_document(json);
  EXPECT_TRUE(d.has_value()) << d.error().display();
  return d ? std::move(*d) : doc::Document::empty();
}

// Block numbers in drawing order (the index of each block is its place in
// the ascending map), for readable expectations.
std::vector<std::uint32_t> numbers(const doc::Document& d, const std::vector<std::size_t>& indices) {
  std::vector<std::uint32_t> out;
  for (const std::size_t i : indices) out.push_back(d.content().blocks.entries()[i].first.number());
  return out;
}

TEST(BlockForest, ParentsCyclesAndMissingParents) {
  // b1 and b2 top level (parent b0), b3 in b1, b4 in b3; b5 <-> b6 a cycle,
  // b7 in b6 (hangs off the cycle), b8 its own parent, b9 in the missing b99.
  const doc::Document d = read(R"({"version":3,"blocks":{
    "b1":{"rect":[[0,0],[10,10]]},"b2":{"rect":[[20,0],[30,30]]},
    "b3":{"parent":"b1","rect":[[1,1],[2,2]]},"b4":{"parent":"b3"},
    "b5":{"parent":"b6"},"b6":{"parent":"b5"},"b7":{"parent":"b6"},"b8":{"parent":"b8"},
    "b9":{"parent":"b99"}}})");
  const BlockForest f = block_forest(d.content());
  // Roots largest first (b2 900 cells, b1 100), then the rest by identifier.
  EXPECT_EQ(numbers(d, f.roots), (std::vector<std::uint32_t>{2, 1, 5, 6, 8, 9}));
  EXPECT_EQ(numbers(d, f.children[0]), (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(numbers(d, f.children[2]), (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(numbers(d, f.children[5]), (std::vector<std::uint32_t>{7}));
  ASSERT_EQ(f.cuts.size(), 4u);
  const std::vector<std::pair<std::uint32_t, BlockForest::Why>> cuts = {{5, BlockForest::Why::Cycle},
                                                                        {6, BlockForest::Why::Cycle},
                                                                        {8, BlockForest::Why::Cycle},
                                                                        {9, BlockForest::Why::MissingParent}};
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    EXPECT_EQ(d.content().blocks.entries()[f.cuts[i].block].first.number(), cuts[i].first);
    EXPECT_EQ(f.cuts[i].why, cuts[i].second);
  }
}

TEST(BlockForest, ALongChainIsWalkedOnce) {
  // 20,000 blocks each inside the one before, and a ring of 20,000.
  std::string json = R"({"version":3,"blocks":{"b1":{})";
  for (int i = 2; i <= 20000; ++i)
    json += ",\"b" + std::to_string(i) + "\":{\"parent\":\"b" + std::to_string(i - 1) + "\"}";
  for (int i = 20001; i <= 40000; ++i) {
    json += ",\"b" + std::to_string(i) + "\":{\"parent\":\"b" + std::to_string(i == 20001 ? 40000 : i - 1) + "\"}";
  }
  json += "}}";
  const doc::Document d = read(json);
  const BlockForest f = block_forest(d.content());
  EXPECT_EQ(f.cuts.size(), 20000u);
  EXPECT_EQ(f.roots.size(), 20001u);
  EXPECT_EQ(f.children[19998].size(), 1u);
}

TEST(Scene, PinAnchorsAndRoutePaths) {
  const doc::Document d = read(R"({"version":3,
    "blocks":{"b1":{"rect":[[-20,0],[8,6]]},"b2":{"rect":[[0,0],[12,8]]}},
    "pins":{"p1":{"owner":"b1","slot":{"side":"East","offset":3}},"p2":{"owner":"b2","slot":{"side":"West","offset":6}},
            "p3":{"owner":"b9","rect":[[5,7],[1,1]],"slot":{"side":"East","offset":1}}},
    "routes":{"r1":{"from":"p1","to":"p2","waypoints":[{"pos":[-6,3]},{"pos":[-6,6]}]},
              "r2":{"from":"p1","to":"p7"},"r3":{"from":"p8","to":"p9"}}})");
  const auto& c = d.content();
  const PinAnchor p1 = pin_anchor(c, **c.pins.find(doc::Id<doc::PinKind>(1)));
  EXPECT_EQ(p1.at, (GridXY{-12, 3}));
  EXPECT_EQ(p1.side, doc::PinSide::East);
  EXPECT_TRUE(p1.placed);
  EXPECT_EQ(pin_anchor(c, **c.pins.find(doc::Id<doc::PinKind>(2))).at, (GridXY{0, 6}));
  // Without its owner a pin sits at its own corner, as a west pin.
  const PinAnchor p3 = pin_anchor(c, **c.pins.find(doc::Id<doc::PinKind>(3)));
  EXPECT_EQ(p3.at, (GridXY{5, 7}));
  EXPECT_EQ(p3.side, doc::PinSide::West);
  EXPECT_FALSE(p3.placed);

  const RoutePath r1 = route_path(c, **c.routes.find(doc::Id<doc::RouteKind>(1)));
  EXPECT_EQ(r1.points, (std::vector<GridXY>{{-12, 3}, {-6, 3}, {-6, 6}, {0, 6}}));
  EXPECT_FALSE(r1.from_missing || r1.to_missing);
  const RoutePath r2 = route_path(c, **c.routes.find(doc::Id<doc::RouteKind>(2)));
  EXPECT_EQ(r2.points, (std::vector<GridXY>{{-12, 3}}));
  EXPECT_TRUE(r2.to_missing);
  EXPECT_FALSE(r2.from_missing);
  const RoutePath r3 = route_path(c, **c.routes.find(doc::Id<doc::RouteKind>(3)));
  EXPECT_TRUE(r3.points.empty());
  EXPECT_TRUE(r3.from_missing && r3.to_missing);
}

TEST(Scene, PointAlongByLength) {
  // Lengths 6, 3, 6: 15 in all.
  const std::vector<GridXY> path = {{-12, 3}, {-6, 3}, {-6, 6}, {0, 6}};
  struct Case {
    double fraction;
    double x, y;
  };
  for (const Case c :
       {Case{0, -12, 3}, Case{0.5, -6, 4.5}, Case{1, 0, 6}, Case{0.2, -9, 3}, Case{-3, -12, 3}, Case{1e9, 0, 6}}) {
    const auto at = point_along(path, c.fraction);
    ASSERT_TRUE(at.has_value());
    EXPECT_DOUBLE_EQ(at->x, c.x) << c.fraction;
    EXPECT_DOUBLE_EQ(at->y, c.y) << c.fraction;
  }
  EXPECT_FALSE(point_along({}, 0.5).has_value());
  const auto single = point_along({{4, 5}}, 0.5);
  ASSERT_TRUE(single.has_value());
  EXPECT_DOUBLE_EQ(single->x, 4);
  EXPECT_DOUBLE_EQ(single->y, 5);
}

// Resolved is the one-pass form of pin_anchor and route_path: the same
// values for every pin and route, with dense identifiers (a table) and
// sparse ones (a search), references that resolve and ones that do not.
TEST(Scene, ResolvedMatchesTheFunctions) {
  const std::string sparse =
      R"({"version":3,"blocks":{"b4000000000":{"rect":[[5,5],[3,3]]},"b7":{"rect":[[1,2],[3,4]]}},
    "pins":{"p1":{"owner":"b4000000000","slot":{"side":"East","offset":2}},"p4294967295":{"owner":"b7"},
            "p9":{"owner":"b8","rect":[[9,9],[1,1]]}},
    "routes":{"r3000000000":{"from":"p1","to":"p4294967295"},"r2":{"from":"p9","to":"p10"},"r4":{}}})";
  for (const std::string& json : {loomstave_test::generate_document({.entities = 3000, .seed = 9}).json, sparse}) {
    const doc::Document d = read(json);
    const auto& c = d.content();
    const Resolved resolved(c);
    for (std::size_t i = 0; i < c.pins.size(); ++i) {
      const PinAnchor want = pin_anchor(c, *c.pins.entries()[i].second);
      const PinAnchor& got = resolved.anchor(i);
      EXPECT_EQ(got.at, want.at);
      EXPECT_EQ(got.side, want.side);
      EXPECT_EQ(got.placed, want.placed);
    }
    for (std::size_t i = 0; i < c.routes.size(); ++i) {
      const RoutePath want = route_path(c, *c.routes.entries()[i].second);
      const RoutePath& got = resolved.path(i);
      EXPECT_EQ(got.points, want.points);
      EXPECT_EQ(got.from_missing, want.from_missing);
      EXPECT_EQ(got.to_missing, want.to_missing);
      EXPECT_EQ(resolved.route(c.routes.entries()[i].first), i);
    }
    EXPECT_FALSE(resolved.route(doc::Id<doc::RouteKind>(12345677)).has_value());
  }
}

}  // namespace
