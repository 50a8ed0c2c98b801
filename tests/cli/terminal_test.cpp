// Colour on a terminal: the parser's texts and the report, through a pty.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/paths.hpp"
#include "support/pty.hpp"
#include "support/run.hpp"

namespace {

// Runs the built binary on a pseudo-terminal twice per command line, with NO_COLOR set and then
// unset, and looks for escape sequences in the captured text. The forked child adjusts its
// environment and becomes the binary; the parent drains the terminal, then reaps the child and
// returns text and status together.
struct PtyOutcome {
  std::string text;  // standard output and standard error together
  int status = -1;
};

// Runs loomstave with both output streams on a fresh 100-column terminal.
PtyOutcome on_terminal(std::vector<std::string> args, bool no_colour, const std::string& cwd = "") {
  int master = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 100;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    if (no_colour) {
      setenv("NO_COLOR", "1", 1);
    } else {
      unsetenv("NO_COLOR");
    }
    // Changed after the fork, so the test process keeps its own environment while the binary
    // inherits no value from it.
    unsetenv("LOOMSTAVE_REPORT");
    std::string binary = loomstave_test::binary_path();
    std::vector<char*> argv{binary.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    // Reached only when execv fails; _exit skips the exit handlers copied from the test process.
    _exit(127);
  }
  PtyOutcome out;
  char buffer[4096];
  // Drained before waitpid, since a child blocked on a full terminal buffer would never exit.
  while (true) {
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child has closed the terminal
    out.text.append(buffer, static_cast<std::size_t>(n));
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by signal 11 gives 139.
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return out;
}

bool coloured(const std::string& text) { return text.find("\x1b[") != std::string::npos; }

TEST(Terminal, ParserAndReportColourOnlyOnATerminalWithoutNoColor) {
  LOOMSTAVE_REQUIRE_PTY();
  loomstave_test::TempDir dir;
  ASSERT_EQ(mkdir((dir / "torn.lsv").c_str(), 0777), 0);
  loomstave_test::write_file(dir / "torn.lsv/manifest.jsonl", "{\"rev\":");
  const std::vector<std::vector<std::string>> runs{{"frob"}, {"--help"}, {"log", "torn.lsv"}};
  for (const auto& args : runs) {
    const PtyOutcome plain_run = on_terminal(args, true, dir.path());
    const PtyOutcome colour_run = on_terminal(args, false, dir.path());
    EXPECT_EQ(plain_run.status, colour_run.status) << args[0];
    EXPECT_FALSE(coloured(plain_run.text)) << plain_run.text;
    // Also catches a child that failed before execv: both statuses would match, but its text is
    // empty.
    EXPECT_TRUE(coloured(colour_run.text)) << colour_run.text;
  }
}

}  // namespace
