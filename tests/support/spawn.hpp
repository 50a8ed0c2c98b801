// Starts programs from any thread without waiting for them, for tests that
// run several at once or trace them: posix_spawn allocates nothing between
// fork and exec (a forked child of a threaded, sanitized process can hang on
// an allocator lock), and the streams go to files, so nothing has to be read
// while the program runs.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/run.hpp"

namespace loomstave_test {

// A program started by start(), not yet waited for.
struct Started {
  pid_t pid = -1;   // -1 when it could not be started
  std::string out;  // the files its standard output and error go to
  std::string err;
  std::string program;
};

// Starts argv[0] (searched on PATH) with standard input from /dev/null and
// the streams to `stem`.stdout and `stem`.stderr. With `traced`, a sanitized
// program runs without LeakSanitizer, which cannot work under a tracer.
Started start(const std::vector<std::string>& argv, const std::string& stem, bool traced = false);
// Waits for the program; its streams and exit status (128 + signal number
// when a signal ended it).
Outcome finish(const Started& started);
// start then finish.
Outcome spawn(const std::vector<std::string>& argv, const std::string& stem, bool traced = false);

// Whether strace can trace a child here (ptrace may be forbidden).
bool strace_works();
// True when the environment says this run is CI's (CI=true).
bool ci_run();

}  // namespace loomstave_test

// At the top of a test body: skips the test (on CI, fails it) when strace
// cannot trace here.
#define LOOMSTAVE_REQUIRE_STRACE()                                                                         \
  do {                                                                                                     \
    if (!::loomstave_test::strace_works()) {                                                               \
      if (::loomstave_test::ci_run()) FAIL() << "CI=true, so this test must run, but strace cannot trace"; \
      GTEST_SKIP() << "strace cannot trace here (is it installed, and is ptrace allowed?)";                \
    }                                                                                                      \
  } while (false)
