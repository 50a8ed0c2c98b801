// The progress line of `verify` and `migrate` through a pseudo-terminal: the
// command functions run in a child whose standard error is the terminal and
// whose progress clock is a fake that moves 50 ms at every reading, so the
// half-second delay passes after a few revs without anyone sleeping. The line
// appears after the delay, is gone before anything else is printed, and the
// screen left is the one the same run leaves off a terminal. Off a terminal,
// the same fake clock draws nothing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "cli.hpp"
#include "support/container_builder.hpp"
#include "support/paths.hpp"
#include "support/pty.hpp"
#include "support/run.hpp"
#include "support/terminal.hpp"

namespace {

using loomstave_test::ContainerBuilder;
using loomstave_test::Packing;
using loomstave_test::TempDir;
using namespace std::chrono_literals;

constexpr int kRevs = 30;

// A clock that moves 50 ms each time it is read.
cli::ProgressClock ticking() {
  return [t = std::chrono::steady_clock::time_point{}]() mutable {
    t += 50ms;
    return t;
  };
}

enum class Command { verify, migrate };

void run_command(Command command, const std::string& container) {
  if (command == Command::verify) cli::print_verification(container, ticking());
  cli::migrate_container(container, ticking());
}

// The elapsed times, which differ from run to run, made equal.
std::string without_times(std::string text) {
  return std::regex_replace(text, std::regex(R"(in \d+\.\d(s|ms|µs|ns))"), "in T");
}

std::vector<std::string> without_times(std::vector<std::string> lines) {
  for (std::string& line : lines) line = without_times(line);
  return lines;
}

// The command in a child with both streams on one pipe: the text a user sees
// off a terminal, and the status.
std::pair<std::string, int> off_terminal(Command command, const std::string& cwd, const std::string& container) {
  int fds[2];
  if (pipe(fds) != 0) return {"pipe failed", -1};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    run_command(command, container);
  }
  close(fds[1]);
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {text, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

// The progress texts drawn: what follows each "\r" up to the erase that ends
// the drawing ("ESC [ K").
std::vector<std::string> drawings(const std::string& terminal) {
  std::vector<std::string> drawn;
  for (std::size_t at = terminal.find('\r'); at != std::string::npos; at = terminal.find('\r', at + 1)) {
    const std::size_t end = terminal.find("\x1b[K", at);
    if (end != std::string::npos && end > at + 1 && terminal.find('\n', at) > end) {
      drawn.push_back(terminal.substr(at + 1, end - at - 1));
    }
  }
  return drawn;
}

class ProgressOnTerminal : public ::testing::Test {
 protected:
  // dir/board.lsv, where every edit creates a rev; `packing` says how its
  // file is written. Returns dir.
  std::string container(const std::string& dir, Packing packing, bool mismatched_last = false) {
    const std::string where = dir_ / dir;
    std::filesystem::create_directory(where);
    ContainerBuilder b(where + "/board.lsv");
    for (int i = 1; i <= kRevs; ++i) {
      loomstave_test::Commit commit{.label = "edit " + std::to_string(i)};
      if (mismatched_last && i == kRevs) commit.hash = std::string(64, '0');
      b.edit(commit, R"({"version":3,"name":")" + std::to_string(i) + "\"}", packing);
    }
    b.write();
    return where;
  }

  // Runs the command on board.lsv in one directory on the terminal (80
  // columns, no colour: the width and colour the report takes off a
  // terminal), and in another off it, and checks the line's life.
  void expect_progress(Command command, const std::string& on_terminal_dir, const std::string& off_terminal_dir,
                       const std::string& first_pass, const std::string& last_pass) {
    loomstave_test::TerminalOptions options;
    options.columns = 80;
    options.cwd = on_terminal_dir;
    options.env = {{"NO_COLOR", "1"}, {"TERM", "xterm"}};
    const auto on = loomstave_test::on_terminal([&] { run_command(command, "board.lsv"); }, options);
    const auto [off_text, off_status] = off_terminal(command, off_terminal_dir, "board.lsv");
    EXPECT_EQ(on.status, off_status);

    const std::vector<std::string> drawn = drawings(on.terminal);
    ASSERT_FALSE(drawn.empty()) << on.terminal;
    // The clock is read once as the run starts and once as the pass begins,
    // then once per rev: 50 ms each, so half a second has passed at rev 9.
    EXPECT_TRUE(drawn.front().starts_with(first_pass + " 9/" + std::to_string(kRevs) + " revs, ")) << drawn.front();
    EXPECT_TRUE(drawn.back().starts_with(last_pass + " ")) << drawn.back();
    for (const std::string& text : drawn) EXPECT_LT(text.size(), 80u) << text;

    // Erased before the first line of output, which starts where the line
    // began: the screen left is the one a run off a terminal leaves.
    EXPECT_EQ(without_times(loomstave_test::screen(on.terminal)), without_times(loomstave_test::shown_lines(off_text)));
    // Off a terminal: not a byte of the line.
    EXPECT_EQ(off_text.find('\r'), std::string::npos) << off_text;
    EXPECT_EQ(off_text.find('\x1b'), std::string::npos) << off_text;
  }

  TempDir dir_;
};

TEST_F(ProgressOnTerminal, VerifyShowsItsRevsAndLeavesTheScreenAsWithout) {
  LOOMSTAVE_REQUIRE_PTY();
  const std::string sound = container("sound", Packing::Gzip);
  expect_progress(Command::verify, sound, sound, "revs", "revs");
}

TEST_F(ProgressOnTerminal, VerifyErasesTheLineBeforeTheReport) {
  LOOMSTAVE_REQUIRE_PTY();
  const std::string faulty = container("faulty", Packing::Gzip, true);
  expect_progress(Command::verify, faulty, faulty, "revs", "revs");
}

TEST_F(ProgressOnTerminal, MigrateShowsItsRevs) {
  LOOMSTAVE_REQUIRE_PTY();
  const std::string first = container("first", Packing::Zstd);
  const std::string second = container("second", Packing::Zstd);
  expect_progress(Command::migrate, first, second, "revs", "revs");
  EXPECT_EQ(loomstave_test::loomstave({"verify", first + "/board.lsv"}).status, 0);
}

TEST_F(ProgressOnTerminal, NothingWhenTermIsDumb) {
  LOOMSTAVE_REQUIRE_PTY();
  const std::string sound = container("sound", Packing::Gzip);
  loomstave_test::TerminalOptions options;
  options.cwd = sound;
  options.env = {{"TERM", "dumb"}};
  const auto on = loomstave_test::on_terminal([&] { run_command(Command::verify, "board.lsv"); }, options);
  EXPECT_EQ(on.status, 0);
  EXPECT_TRUE(drawings(on.terminal).empty()) << on.terminal;
}

}  // namespace
