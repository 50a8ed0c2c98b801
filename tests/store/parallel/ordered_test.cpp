#include "store/parallel/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

namespace {

using loomstave_store::parallel::ordered;
using loomstave_store::parallel::threads_from;

TEST(Threads, VariableRule) {
  struct Case {
    const char* value;
    std::size_t expected;
  };
  const Case cases[] = {
      {nullptr, 6}, {"", 6},   {"0", 6},  {"1", 1},   {"8", 8},  {"08", 8},  {"-1", 6},
      {"+2", 6},    {" 2", 6}, {"2 ", 6}, {"two", 6}, {"2x", 6}, {"1.5", 6}, {"99999999999999999999999", 6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(threads_from(c.value, 6), c.expected) << (c.value ? c.value : "(unset)");
  }
  EXPECT_EQ(threads_from(nullptr, 0), 1u);
}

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

}  // namespace
