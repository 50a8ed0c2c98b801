#include "store/parallel/ordered.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <new>
#include <string>
#include <vector>

namespace {

using loomstave_store::parallel::ordered;

// Results arrive in index order whatever the thread count, and every item
// runs exactly once.
TEST(Ordered, CommitsInIndexOrder) {
  for (std::size_t threads : {1u, 2u, 3u, 8u, 64u}) {
    for (std::size_t count : {0u, 1u, 2u, 7u, 500u}) {
      std::vector<std::atomic<int>> runs(count);
      std::vector<std::size_t> committed;
      ordered(
          count, threads, 4,
          [&](std::size_t i) {
            runs[i].fetch_add(1);
            return std::to_string(i * i);
          },
          [&](std::size_t i, std::string&& r) {
            EXPECT_EQ(r, std::to_string(i * i));
            committed.push_back(i);
            return true;
          });
      ASSERT_EQ(committed.size(), count) << threads;
      for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(committed[i], i);
        EXPECT_EQ(runs[i].load(), 1);
      }
    }
  }
}

// A thread count far beyond the items sizes nothing by itself.
TEST(Ordered, AHugeThreadCountIsCappedByTheItems) {
  std::vector<std::size_t> committed;
  ordered(
      3, std::size_t{1} << 40, std::size_t{1} << 40, [](std::size_t i) { return i; },
      [&](std::size_t i, std::size_t&&) {
        committed.push_back(i);
        return true;
      });
  EXPECT_EQ(committed, (std::vector<std::size_t>{0, 1, 2}));
}

// A commit that says stop ends the run: nothing after it is committed, and
// no item beyond the window past it is started.
TEST(Ordered, StopEndsTheRunWithinTheWindow) {
  for (std::size_t threads : {1u, 4u}) {
    std::atomic<std::size_t> highest{0};
    std::vector<std::size_t> committed;
    ordered(
        1000, threads, 8,
        [&](std::size_t i) {
          std::size_t seen = highest.load();
          while (i > seen && !highest.compare_exchange_weak(seen, i)) {
          }
          return i;
        },
        [&](std::size_t i, std::size_t&&) {
          committed.push_back(i);
          return i < 10;
        });
    ASSERT_EQ(committed.size(), 11u);
    EXPECT_EQ(committed.back(), 10u);
    EXPECT_LE(highest.load(), 10u + 8u) << threads;
  }
}

// An item whose work cannot have its memory, or whose result says it could
// not, ends the run there, uncommitted, on any number of threads; the items
// before it are all committed.
TEST(Ordered, AStarvedItemEndsTheRunWhereItStands) {
  for (std::size_t threads : {1u, 2u, 8u}) {
    for (const bool by_throw : {true, false}) {
      std::vector<std::size_t> committed;
      const auto ran = ordered(
          100, threads, 4,
          [&](std::size_t i) {
            if (by_throw && i == 37) throw std::bad_alloc();
            return i;
          },
          [&](std::size_t i, std::size_t&&) {
            committed.push_back(i);
            return true;
          },
          [&](const std::size_t& result) { return !by_throw && result == 37; });
      ASSERT_TRUE(ran.starved) << threads;
      EXPECT_EQ(*ran.starved, 37u);
      ASSERT_EQ(committed.size(), 37u);
      for (std::size_t i = 0; i < committed.size(); ++i) EXPECT_EQ(committed[i], i);
    }
  }
  const auto clean = ordered(
      5, 3, 4, [](std::size_t i) { return i; }, [](std::size_t, std::size_t&&) { return true; });
  EXPECT_FALSE(clean.starved);
}

TEST(Ordered, MostThreadsIsFourPerCpuAndAtLeastSixteen) {
  EXPECT_EQ(loomstave_store::parallel::most_threads(1), 16u);
  EXPECT_EQ(loomstave_store::parallel::most_threads(0), 16u);
  EXPECT_EQ(loomstave_store::parallel::most_threads(15), 60u);
}

}  // namespace
