#include "doc/arena.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using loomstave_doc::Arena;

// Appends its number to a log when destroyed; optionally throws from its
// constructor instead.
struct Tracer {
  Tracer(std::vector<int>& log, int number, bool fail = false) : log_(&log), number_(number) {
    if (fail) throw std::runtime_error("refused");
  }
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;
  ~Tracer() { log_->push_back(number_); }
  std::vector<int>* log_;
  int number_;
  std::array<char, 40> payload{};  // a few per cache line, many per block
};

// Another destructible type of another size, to interleave with Tracer.
struct Wide {
  Wide(std::vector<int>& log, int number) : tracer(log, number) {}
  Tracer tracer;
  std::string text = std::string(100, 'w');  // on the heap: a leak shows under ASan
};

struct alignas(16) Aligned {
  std::uint8_t bytes[24];
};

TEST(Arena, DestroysEveryObjectOnceNewestFirst) {
  // Enough objects to fill several blocks, in runs of one type and mixed
  // with other types (destructible or not), so that runs end at block edges
  // and at every change of type.
  std::vector<int> log;
  std::vector<int> made;
  {
    Arena arena;
    int number = 0;
    for (int round = 0; round < 40; ++round) {
      for (int i = 0; i < 100; ++i) {
        static_cast<void>(arena.make<Tracer>(log, number));
        made.push_back(number++);
      }
      static_cast<void>(arena.make<char>('c'));
      if (round % 3 == 0) {
        static_cast<void>(arena.make<Wide>(log, number));
        made.push_back(number++);
      }
      static_cast<void>(arena.make<std::string>(64, 's'));
    }
    EXPECT_GT(arena.reserved(), Arena::FIRST_BLOCK * 4);  // several blocks
    EXPECT_LE(arena.used(), arena.reserved());
    EXPECT_TRUE(log.empty());
  }
  std::vector<int> newest_first(made.rbegin(), made.rend());
  EXPECT_EQ(log, newest_first);
}

TEST(Arena, ObjectsKeepTheirAlignmentAndValues) {
  Arena arena;
  std::vector<std::pair<std::uint64_t*, std::uint64_t>> wide;
  std::vector<std::pair<Aligned*, std::uint8_t>> aligned;
  for (std::uint32_t i = 0; i < 5000; ++i) {
    char& c = arena.make<char>(static_cast<char>(i));
    EXPECT_EQ(c, static_cast<char>(i));
    std::uint64_t& w = arena.make<std::uint64_t>(i * 0x9e3779b97f4a7c15ULL);
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(&w) % alignof(std::uint64_t), 0u);
    wide.emplace_back(&w, i * 0x9e3779b97f4a7c15ULL);
    Aligned& a = arena.make<Aligned>();
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(&a) % 16, 0u);
    for (auto& b : a.bytes) b = static_cast<std::uint8_t>(i);
    aligned.emplace_back(&a, static_cast<std::uint8_t>(i));
  }
  // Nothing made later overwrote anything made earlier.
  for (const auto& [at, value] : wide) ASSERT_EQ(*at, value);
  for (const auto& [at, value] : aligned)
    for (auto b : at->bytes) ASSERT_EQ(b, value);
}

TEST(Arena, ObjectLargerThanABlock) {
  Arena arena;
  auto& small = arena.make<std::uint32_t>(7u);
  using Big = std::array<std::uint8_t, Arena::MAX_BLOCK + 1000>;
  auto& big = arena.make<Big>();
  big.fill(0xab);
  EXPECT_GE(arena.reserved(), sizeof(Big) + Arena::FIRST_BLOCK);
  auto& after = arena.make<std::string>(200, 'x');
  EXPECT_EQ(small, 7u);
  EXPECT_EQ(big.front(), 0xab);
  EXPECT_EQ(big.back(), 0xab);
  EXPECT_EQ(after, std::string(200, 'x'));
}

TEST(Arena, ThrowingConstructorLeavesTheOthersToBeDestroyed) {
  std::vector<int> log;
  {
    Arena arena;
    static_cast<void>(arena.make<Tracer>(log, 1));
    EXPECT_THROW(static_cast<void>(arena.make<Tracer>(log, 2, true)), std::runtime_error);
    static_cast<void>(arena.make<Tracer>(log, 3));
    // A failure that starts a run of its own type.
    EXPECT_THROW(static_cast<void>(arena.make<Tracer>(log, 4, true)), std::runtime_error);
    static_cast<void>(arena.make<Wide>(log, 5));
    EXPECT_THROW(static_cast<void>(arena.make<Tracer>(log, 6, true)), std::runtime_error);
  }
  EXPECT_EQ(log, (std::vector<int>{5, 3, 1}));
}

// An object whose constructor makes another object in the same arena.
struct Parent {
  Parent(Arena& arena, std::vector<int>& log, int number)
      : child(&arena.make<Tracer>(log, number + 100)), tracer(log, number) {}
  Tracer* child;
  Tracer tracer;
};

TEST(Arena, ConstructorsThatUseTheArena) {
  std::vector<int> log;
  {
    Arena arena;
    // Enough parents for the arena's own bookkeeping to grow while a
    // constructor is running.
    for (int i = 1; i <= 50; ++i) {
      const Parent& parent = arena.make<Parent>(arena, log, i);
      EXPECT_EQ(parent.child->number_, i + 100);
    }
  }
  // Newest first: each child was made after its parent began.
  std::vector<int> expected;
  for (int i = 50; i >= 1; --i) {
    expected.push_back(i + 100);
    expected.push_back(i);
  }
  EXPECT_EQ(log, expected);
}

TEST(Arena, AnEmptyArenaTakesNothing) {
  Arena arena;
  EXPECT_EQ(arena.reserved(), 0u);
  EXPECT_EQ(arena.used(), 0u);
}

}  // namespace
