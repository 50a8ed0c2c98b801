// The thread count the command line hands the engines.
#include <gtest/gtest.h>

#include <cstddef>

#include "threads.hpp"

namespace {

using cli::threads_from;

TEST(Threads, VariableRule) {
  struct Case {
    const char* value;
    std::size_t expected;
  };
  // Unset, empty, zero, signed, spaced, partly numeric and overflowing values give the fallback,
  // 6; the leading zero of "08" still reads as decimal 8.
  const Case cases[] = {
      {nullptr, 6}, {"", 6},   {"0", 6},  {"1", 1},   {"8", 8},  {"08", 8},  {"-1", 6},
      {"+2", 6},    {" 2", 6}, {"2 ", 6}, {"two", 6}, {"2x", 6}, {"1.5", 6}, {"99999999999999999999999", 6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(threads_from(c.value, 6), c.expected) << (c.value ? c.value : "(unset)");
  }
  // A fallback of 0 comes back as one thread.
  EXPECT_EQ(threads_from(nullptr, 0), 1u);
}

}  // namespace
