// Tests that need a pseudo-terminal: a check that one can be opened here, and
// the rule for when one cannot.
//
// A chroot without /dev/pts, or a container without a devpts mount, has no
// pseudo-terminals. There a test that needs one skips, naming the reason, so
// that `make test` passes on such a machine; on CI (CI=true) the machine is
// ours to set up, so the same situation fails the test instead of hiding it.
#pragma once

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace loomstave_test {

// Nothing when a pseudo-terminal pair can be opened; otherwise the system's
// reason. Both ends are opened (the master alone opens without devpts).
inline std::optional<std::string> pty_unavailable() {
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    return std::string("openpty: ") + std::strerror(errno);
  }
  close(master);
  close(slave);
  return std::nullopt;
}

// True when the environment says this run is CI's.
inline bool on_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace loomstave_test

// At the top of a test body: skips (or, on CI, fails) the test when no
// pseudo-terminal can be opened.
#define LOOMSTAVE_REQUIRE_PTY()                                                                          \
  do {                                                                                                   \
    if (const auto loomstave_no_pty = ::loomstave_test::pty_unavailable()) {                             \
      if (::loomstave_test::on_ci()) {                                                                   \
        FAIL() << "CI=true, so this test must run, but no pseudo-terminal opens: " << *loomstave_no_pty; \
      }                                                                                                  \
      GTEST_SKIP() << "no pseudo-terminal can be opened here (" << *loomstave_no_pty << ")";             \
    }                                                                                                    \
  } while (false)
