/*
 * Forks a child onto a new pseudo-terminal, gathers what it writes there, and on a separate pipe
 * when standard output is kept off the terminal, then waits for its exit status. Both streams are
 * read to their end before the wait, so a child with much to print is not left blocked on a full
 * buffer. Two text helpers turn raw terminal bytes and plain output into comparable lists of
 * lines.
 */
#include "support/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "support/paths.hpp"

namespace loomstave_test {
namespace {

// Reads what is there; false at the end (EIO on a terminal master once the
// child has closed its side, 0 on a pipe).
bool drain(int fd, std::string& into) {
  // Takes at most 4096 bytes a call; the next poll reports the descriptor again if more is
  // waiting. An interrupted read counts as not ended, so the caller simply polls again.
  char buffer[4096];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  into.append(buffer, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

TerminalOutcome on_terminal(const std::function<void()>& child, const TerminalOptions& options) {
  int out_pipe[2] = {-1, -1};
  if (!options.stdout_on_terminal && pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  int master = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = options.columns;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    // forkpty has already put the terminal on descriptors 0, 1 and 2, so only standard output is
    // moved to the pipe.
    if (out_pipe[1] >= 0) dup2(out_pipe[1], STDOUT_FILENO);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    for (const auto& [name, value] : options.env) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    child();
    std::exit(0);
  }
  if (out_pipe[1] >= 0) close(out_pipe[1]);
  TerminalOutcome outcome;
  // With standard output on the terminal the second descriptor is -1, which poll ignores.
  pollfd fds[2] = {{master, POLLIN, 0}, {out_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.terminal, &outcome.out};
  int open_fds = out_pipe[0] >= 0 ? 2 : 1;
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      if (!drain(fds[i].fd, *sinks[i])) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

TerminalOutcome loomstave_on_terminal(const std::vector<std::string>& args, const TerminalOptions& options) {
  return on_terminal(
      [&] {
        std::string binary = binary_path();
        std::vector<char*> argv{binary.data()};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // execv passes on the current environment, so the variables on_terminal set or removed
        // take effect in the program.
        execv(binary.c_str(), argv.data());
        _exit(127);
      },
      options);
}

std::vector<std::string> screen(std::string_view bytes) {
  std::vector<std::string> rows{""};
  std::size_t column = 0;
  // Columns count bytes: the tests draw ASCII and compare UTF-8 text as bytes.
  auto put = [&](std::string_view text) {
    std::string& row = rows.back();
    // A cursor past the end of the row is reached by padding with blanks. The replace then
    // overwrites what is there or appends at the end: "abc\rxy" leaves "xyc".
    if (row.size() < column) row.resize(column, ' ');
    row.replace(column, std::min(text.size(), row.size() - column), text);
    column += text.size();
  };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      rows.emplace_back();
      column = 0;
    } else if (c == '\b') {
      if (column > 0) --column;
    } else if (c == '\x1b' && bytes.substr(i).starts_with("\x1b[K")) {
      if (rows.back().size() > column) rows.back().resize(column);
      // The loop's own increment skips the last of the three bytes.
      i += 2;
    } else if (c == '\x1b' && bytes.substr(i).starts_with("\x1b[0K")) {
      if (rows.back().size() > column) rows.back().resize(column);
      i += 3;
    } else if (c == '\x1b' && bytes.substr(i).starts_with("\x1b[2K")) {
      // The cursor keeps its column, so "abc", this erase and then "d" show "d" after three
      // blanks.
      rows.back().clear();
      i += 3;
    } else {
      put(std::string_view(&bytes[i], 1));
    }
  }
  for (std::string& row : rows) {
    while (!row.empty() && row.back() == ' ') row.pop_back();
  }
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

std::vector<std::string> shown_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(std::move(line));
    // Without a final line feed, end is the text's size and this step ends the loop; with one, no
    // empty line is added after it.
    start = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

}  // namespace loomstave_test
