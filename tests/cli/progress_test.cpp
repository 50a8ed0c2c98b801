// The progress line's timing and text, driven by a fake clock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "progress.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A clock the test sets by hand, and the texts the line drew.
struct Harness {
  Clock::time_point now{};
  std::vector<std::string> drawn;

  cli::ProgressLine line(std::size_t columns = 100) {
    return cli::ProgressLine([this] { return now; }, [this](std::string_view text) { drawn.emplace_back(text); },
                             columns);
  }
};

TEST(ProgressLine, SilentForHalfASecondThenAtMostTenTimesASecond) {
  Harness h;
  cli::ProgressLine line = h.line();
  line.begin_pass("stamps", 100);
  for (int ms = 10; ms < 500; ms += 10) {
    h.now = Clock::time_point(std::chrono::milliseconds(ms));
    line.rev_done(1024);
  }
  EXPECT_TRUE(h.drawn.empty());  // 49 revs in 490 ms: too soon to show

  // From 500 ms on, one rev every 10 ms: a draw every 100 ms, never closer.
  for (int ms = 500; ms <= 1000; ms += 10) {
    h.now = Clock::time_point(std::chrono::milliseconds(ms));
    line.rev_done(1024);
  }
  ASSERT_EQ(h.drawn.size(), 6u);
  EXPECT_TRUE(h.drawn.front().starts_with("stamps 50/100 revs, 50.0 KiB at ")) << h.drawn.front();
  EXPECT_TRUE(h.drawn.back().starts_with("stamps 100/100 revs, 100.0 KiB at ")) << h.drawn.back();

  // A new pass starts its counts and its rate afresh, within the same limit.
  h.now += 50ms;
  line.begin_pass("reads", 100);
  EXPECT_EQ(h.drawn.size(), 6u);
  h.now += 50ms;
  line.rev_done(512);
  ASSERT_EQ(h.drawn.size(), 7u);
  EXPECT_EQ(h.drawn.back(), "reads 1/100 revs, 512 B at 10.0 KiB/s, about 5 s left");
}

TEST(ProgressLine, NeverWiderThanTheTerminalLessOneColumn) {
  Harness h;
  cli::ProgressLine line = h.line(20);
  line.begin_pass("stamps", 1200);
  h.now += 600ms;
  line.rev_done(5000);
  ASSERT_EQ(h.drawn.size(), 1u);
  EXPECT_EQ(h.drawn[0], "stamps 1/1200 revs,");
}

TEST(ProgressText, PassCountBytesRateAndTimeLeft) {
  struct Case {
    const char* pass;
    std::size_t done;
    std::size_t revs;
    std::uint64_t bytes;
    std::chrono::nanoseconds elapsed;
    const char* text;
  };
  const Case cases[] = {
      {"stamps", 0, 1200, 0, 2s, "stamps 0/1200 revs"},
      // 300 of 1200 in 2 s: 6 s to go; 30 MiB in 2 s.
      {"stamps", 300, 1200, 30 * 1048576ull, 2s, "stamps 300/1200 revs, 30.0 MiB at 15.0 MiB/s, about 6 s left"},
      {"reads", 1200, 1200, 700, 1500ms, "reads 1200/1200 revs, 700 B at 466 B/s, about 0 s left"},
      // The estimate rounds up: 0.1 s left is "1 s".
      {"revs", 10, 11, 2048, 1s, "revs 10/11 revs, 2.0 KiB at 2.0 KiB/s, about 1 s left"},
      {"revs", 1, 100, 1, 10s, "revs 1/100 revs, 1 B at 0 B/s, about 16 min 30 s left"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cli::progress_text(c.pass, c.done, c.revs, c.bytes, c.elapsed), c.text);
  }
}

TEST(ProgressText, BytesAndTimesInTheirUnits) {
  const std::pair<std::uint64_t, const char*> bytes[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1.0 MiB"},  // not "1024.0 KiB"
      {43515904, "41.5 MiB"},
      {3ull << 30, "3.0 GiB"},
  };
  for (const auto& [n, text] : bytes) EXPECT_EQ(cli::format_bytes(n), text) << n;

  const std::pair<std::chrono::nanoseconds, const char*> times[] = {
      {0s, "0 s"},          {1ns, "1 s"},          {59s, "59 s"},         {59'200ms, "1 min 00 s"},
      {125s, "2 min 05 s"}, {3600s, "1 h 00 min"}, {7380s, "2 h 03 min"}, {-5s, "0 s"},
  };
  for (const auto& [left, text] : times) EXPECT_EQ(cli::format_left(left), text) << left.count();
}

}  // namespace
