/*
 * Drives a label set per rev through sequences of adds and removes and compares the whole
 * resulting map with the expected one. Lookups of one rev are checked apart from that, including
 * after its last label is gone. The last test swaps in a comparator that counts its calls, so the
 * cost of a large fold is bounded by comparisons and not by time.
 */
#include "store/manifest/tags.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using loomstave_store::Tags;

// With `add` false the same rev and label are removed instead.
struct Op {
  bool add;
  loomstave_doc::Rev rev;
  std::string label;
};

struct Case {
  const char* name;
  std::vector<Op> ops;
  Tags::Map expected;
};

TEST(Tags, FoldsAddsAndRemoves) {
  const std::vector<Case> cases = {
      {"twice is once", {{true, 5, "final"}, {true, 5, "final"}}, {{5, {"final"}}}},
      {"trimmed before comparing",
       {{true, 5, "final"}, {true, 5, "  final\t"}, {true, 5, "\u3000final\u00a0"}},
       {{5, {"final"}}}},
      {"byte order, capitals first",
       {{true, 1, "wip"}, {true, 1, "release"}, {true, 1, "B"}, {true, 1, "b"}},
       {{1, {"B", "b", "release", "wip"}}}},
      {"a prefix sorts first, non-ASCII after ASCII",
       {{true, 1, "v1.0"}, {true, 1, "\u00e9t\u00e9"}, {true, 1, "v1"}, {true, 1, "z"}},
       {{1, {"v1", "v1.0", "z", "\u00e9t\u00e9"}}}},
      {"removing the only label drops the rev", {{true, 3, "x"}, {false, 3, " x "}}, {}},
      {"removing an absent label changes nothing", {{true, 3, "x"}, {false, 3, "y"}, {false, 4, "x"}}, {{3, {"x"}}}},
      {"a rev never tagged stays absent", {{false, 9, "x"}}, {}},
      {"blank labels never make a list", {{true, 2, "   "}, {true, 2, ""}, {true, 2, "\u2003\n"}, {false, 2, " "}}, {}},
      {"remove keeps the rest in order",
       {{true, 1, "a"}, {true, 1, "b"}, {true, 1, "c"}, {false, 1, "b"}},
       {{1, {"a", "c"}}}},
      {"revs in numeric order",
       {{true, 10, "t"}, {true, 2, "t"}, {true, 9, "t"}},
       {{2, {"t"}}, {9, {"t"}}, {10, {"t"}}}},
  };
  for (const auto& c : cases) {
    Tags tags;
    for (const auto& op : c.ops) {
      if (op.add) {
        tags.add(op.rev, op.label);
      } else {
        tags.remove(op.rev, op.label);
      }
    }
    EXPECT_EQ(tags.map(), c.expected) << c.name;
    std::vector<loomstave_doc::Rev> order;
    // Iteration is checked apart from `map()`: revs must come out ascending, each with at least
    // one label.
    for (const auto& [rev, labels] : tags) {
      order.push_back(rev);
      EXPECT_FALSE(labels.empty()) << c.name;
    }
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << c.name;
  }
}

TEST(Tags, OfGivesTheListOrNothing) {
  Tags tags;
  tags.add(4, "beta");
  EXPECT_EQ(tags.of(4), std::vector<std::string>{"beta"});
  // A rev never tagged and one whose last label was removed read alike, as an empty list.
  EXPECT_TRUE(tags.of(5).empty());
  tags.remove(4, "beta");
  EXPECT_TRUE(tags.of(4).empty());
  EXPECT_TRUE(tags.empty());
}

// Counts the comparisons of the fold.
struct CountingOrder {
  using is_transparent = void;
  // A pointer, so that the const call operator can count and copies of the comparator share one
  // total.
  std::size_t* count;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    ++*count;
    return a < b;
  }
};

// Labels that sort before every label already held (a release tagged
// newest-first) cost what ascending ones cost: a logarithm each, not a move
// of everything held.
TEST(Tags, FoldCostsNLogNInEveryOrder) {
  constexpr std::size_t kLabels = 200'000;
  std::vector<std::string> ascending;
  ascending.reserve(kLabels);
  // Padding to seven digits makes byte order match numeric order; unpadded, "v10" would sort
  // before "v9".
  for (std::size_t i = 0; i < kLabels; ++i) ascending.push_back(fmt::format("v{:07}", i));
  std::vector<std::string> descending(ascending.rbegin(), ascending.rend());
  std::size_t bound = 0;
  // Halving 200,000 down to 1 takes 17 rounds, so the bound is 17 * 600,000 = 10,200,000
  // comparisons, about 25 for each of the 400,000 adds and removes.
  for (std::size_t n = kLabels; n > 1; n /= 2) bound += 3 * kLabels;  // 3 n log2 n
  for (const auto* order : {&ascending, &descending}) {
    std::size_t count = 0;
    loomstave_store::BasicTags<CountingOrder> tags{CountingOrder{&count}};
    for (const std::string& label : *order) tags.add(7, label);
    for (const std::string& label : *order) tags.remove(7, label);
    // Shows that the removes counted above really took every label out.
    EXPECT_TRUE(tags.empty());
    EXPECT_LE(count, 2 * bound) << (order == &ascending ? "ascending" : "descending");
  }
}

}  // namespace
