#include "store/parallel/budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "store/parallel/ordered.hpp"

namespace {

using loomstave_store::parallel::Budget;
using loomstave_store::parallel::ordered;

// Lets a thread that is wrongly not waiting get past the point it should
// wait at, so that the check after it can see so. Never a measure: a slow
// machine can only make such a check pass, never fail.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

TEST(Budget, KeepIsCountedForEveryHolder) {
  Budget budget(1000, 80, 4);
  EXPECT_EQ(budget.keep(), 10u);
  Budget::Holder holder(budget);
  // Between items a holder may hold what it may keep, and no more.
  EXPECT_TRUE(holder.hold(10));
  EXPECT_FALSE(holder.hold(11));
  EXPECT_EQ(holder.held(), 10u);
  EXPECT_TRUE(holder.hold(0));
  // Within an item, the first may take the whole bound, never more.
  holder.begin(0);
  EXPECT_FALSE(holder.hold(1001));
  EXPECT_TRUE(holder.hold(1000));
  EXPECT_TRUE(holder.hold(5));
  holder.end();
  EXPECT_EQ(budget.peak(), 1000u + 3 * 10u);
}

// A later item that asks for more than the others' share waits for the first
// to finish, and then, being the first, gets it all; the first never waits
// for anyone.
TEST(Budget, ALaterItemWaitsForTheFirstToFinish) {
  Budget budget(1000, 80, 2);  // keep 20; the others' share 80
  Budget::Holder first(budget);
  Budget::Holder second(budget);
  second.begin(1);
  // Within the others' share: 80 less the 20 counted for the first's holder.
  EXPECT_TRUE(second.hold(60));
  first.begin(0);
  EXPECT_TRUE(first.hold(1000));

  std::atomic<bool> granted{false};
  std::jthread waiter([&] {
    EXPECT_TRUE(second.hold(900));
    granted = true;
  });
  settle();
  EXPECT_FALSE(granted.load());
  // The first holds on to its share while the other waits.
  EXPECT_TRUE(first.hold(1000));
  EXPECT_TRUE(first.hold(0));
  first.end();
  waiter.join();
  EXPECT_TRUE(granted.load());
  EXPECT_TRUE(second.hold(0));
  second.end();
  EXPECT_LE(budget.peak(), 1000u + 80u);
}

// Items may finish out of order: the first is the lowest item not finished,
// not the lowest one running, and not whichever began first.
TEST(Budget, TheFirstIsTheLowestUnfinishedItem) {
  Budget budget(1000, 40, 2);  // keep 10
  Budget::Holder a(budget);
  Budget::Holder b(budget);
  b.begin(1);  // item 0 is not begun yet: item 1 is not the first
  std::atomic<bool> granted{false};
  std::jthread waiter([&] {
    EXPECT_TRUE(b.hold(500));
    granted = true;
  });
  settle();
  EXPECT_FALSE(granted.load());
  a.begin(0);
  settle();
  EXPECT_FALSE(granted.load());
  a.end();
  waiter.join();
  // Item 2 begun and finished while 1 still runs does not move the first
  // past item 1.
  a.begin(2);
  a.end();
  EXPECT_TRUE(b.hold(1000));
  EXPECT_TRUE(b.hold(0));
  b.end();
  a.begin(3);
  EXPECT_TRUE(a.hold(1000));
  EXPECT_TRUE(a.hold(0));
  a.end();
}

TEST(Budget, CancelEndsEveryWaitAndRefusesMore) {
  Budget budget(1000, 40, 3);
  Budget::Holder first(budget);
  first.begin(0);
  std::vector<std::jthread> waiters;
  std::vector<std::unique_ptr<Budget::Holder>> later;
  std::atomic<int> refused{0};
  for (std::size_t item = 1; item <= 2; ++item) {
    later.push_back(std::make_unique<Budget::Holder>(budget));
    Budget::Holder& holder = *later.back();
    holder.begin(item);
    waiters.emplace_back([&holder, &refused] {
      if (!holder.hold(700)) ++refused;
      holder.end();
    });
  }
  settle();
  EXPECT_EQ(refused.load(), 0);
  budget.cancel();
  waiters.clear();
  EXPECT_EQ(refused.load(), 2);
  EXPECT_TRUE(budget.cancelled());
  // Even the first gets no more; less is always taken.
  EXPECT_FALSE(first.hold(500));
  EXPECT_TRUE(first.hold(0));
  first.end();
}

// A fault found at an item makes the items after it useless: they are
// refused, and the items up to it go on under the same rule.
TEST(Budget, CancelAfterAnItemRefusesOnlyTheItemsAfterIt) {
  Budget budget(1000, 40, 3);
  Budget::Holder first(budget);
  Budget::Holder second(budget);
  Budget::Holder third(budget);
  first.begin(0);
  second.begin(1);
  third.begin(2);
  std::atomic<int> second_got{-1};
  std::atomic<int> third_got{-1};
  std::jthread second_waits([&] { second_got = second.hold(700) ? 1 : 0; });
  std::jthread third_waits([&] { third_got = third.hold(700) ? 1 : 0; });
  settle();
  budget.cancel_after(1);
  third_waits.join();
  EXPECT_EQ(third_got.load(), 0);
  settle();
  EXPECT_EQ(second_got.load(), -1);
  EXPECT_TRUE(first.hold(1000));
  EXPECT_TRUE(first.hold(0));
  first.end();
  second_waits.join();
  EXPECT_EQ(second_got.load(), 1);
  EXPECT_FALSE(budget.cancelled());
  EXPECT_TRUE(second.hold(1000));
  EXPECT_TRUE(second.hold(0));
  second.end();
  EXPECT_FALSE(third.hold(500));
  third.end();
}

// Many items of every size, some the whole bound, on many threads: every
// item gets what it asks for, nothing deadlocks, and all together never hold
// more than the bound and the slack.
TEST(Budget, ManyThreadsStayWithinTheBoundAndAllFinish) {
  constexpr std::size_t kBound = 1 << 20;
  constexpr std::size_t kSlack = 1 << 16;
  for (const std::size_t threads : {1u, 3u, 8u, 15u}) {
    Budget budget(kBound, kSlack, threads);
    std::mutex mutex;
    std::vector<std::unique_ptr<Budget::Holder>> spare;
    std::atomic<std::size_t> made{0};
    std::vector<std::size_t> asked(400);
    std::mt19937 random(7);
    for (std::size_t& a : asked) {
      const unsigned pick = random() % 8;
      a = pick == 0 ? kBound : pick == 1 ? kSlack : random() % (kSlack / 4);
    }
    std::size_t committed = 0;
    ordered(
        asked.size(), threads, 2 * threads,
        [&](std::size_t i) {
          std::unique_ptr<Budget::Holder> holder;
          {
            std::lock_guard lock(mutex);
            if (!spare.empty()) {
              holder = std::move(spare.back());
              spare.pop_back();
            }
          }
          if (!holder) {
            ++made;
            holder = std::make_unique<Budget::Holder>(budget);
          }
          holder->begin(i);
          // Grows in steps, as a decoder does.
          bool ok = true;
          for (std::size_t step = asked[i] / 4; ok && step <= asked[i];
               step += std::max<std::size_t>(asked[i] / 4, 1)) {
            ok = holder->hold(step);
          }
          ok = ok && holder->hold(asked[i]);
          EXPECT_TRUE(holder->hold(i % 2 == 0 ? 0 : budget.keep()));
          holder->end();
          std::lock_guard lock(mutex);
          spare.push_back(std::move(holder));
          return ok;
        },
        [&](std::size_t, bool&& ok) {
          EXPECT_TRUE(ok);
          ++committed;
          return true;
        });
    spare.clear();
    EXPECT_EQ(committed, asked.size());
    EXPECT_LE(made.load(), threads);
    EXPECT_LE(budget.peak(), kBound + kSlack) << threads;
    EXPECT_GE(budget.peak(), kBound) << threads;
  }
}

}  // namespace
