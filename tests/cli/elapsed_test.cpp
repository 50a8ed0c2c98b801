// The elapsed-time text of verify and migrate.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "cli.hpp"

namespace {

// The unit follows from the unrounded value, so rounding up can print 1000.0 but never moves to
// the next unit.
TEST(FormatElapsed, OneDecimalHalfUpAndCarriesKeepTheUnit) {
  struct Case {
    std::int64_t ns;
    // The micro sign here is U+00B5; the look-alike Greek mu, U+03BC, would not match.
    const char* text;
  };
  // Neighbouring rows straddle a rounding step: 1'249'999 ns gives 1.2ms, 1'250'000 gives 1.3ms.
  // Seconds are the largest unit, even for a whole day.
  const Case cases[] = {
      {0, "0.0ns"},
      {740, "740.0ns"},
      {999, "999.0ns"},
      {1'000, "1.0\u00b5s"},
      {1'049, "1.0\u00b5s"},
      {1'050, "1.1\u00b5s"},
      {999'400, "999.4\u00b5s"},  // 0.9994 ms
      {999'949, "999.9\u00b5s"},
      {999'950, "1000.0\u00b5s"},  // 0.99995 ms: the carry stays in µs
      {999'999, "1000.0\u00b5s"},
      {1'000'000, "1.0ms"},
      {1'249'000, "1.2ms"},  // 1.249 ms
      {1'249'999, "1.2ms"},
      {1'250'000, "1.3ms"},       // 1.25 ms
      {999'960'000, "1000.0ms"},  // 999.96 ms
      {1'000'000'000, "1.0s"},
      {59'960'000'000, "60.0s"},    // 59.96 s
      {125'040'000'000, "125.0s"},  // 2 min 5.04 s
      {125'050'000'000, "125.1s"},
      {86'400'000'000'000, "86400.0s"},
  };
  for (const Case& c : cases) {
    // A mismatch doesn't end the loop, so one run reports every failing row by its nanoseconds.
    EXPECT_EQ(cli::format_elapsed(std::chrono::nanoseconds(c.ns)), c.text) << c.ns << " ns";
  }
}

}  // namespace
