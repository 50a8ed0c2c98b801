// Runs a program with its output on a fresh pseudo-terminal, and reads back
// what the terminal ends up showing.
//
// The caller checks first that a pseudo-terminal can be opened
// (LOOMSTAVE_REQUIRE_PTY in support/pty.hpp).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace loomstave_test {

struct TerminalOptions {
  // Standard output on the terminal too; otherwise it goes to a pipe and
  // comes back in TerminalOutcome::out.
  bool stdout_on_terminal = true;
  unsigned short columns = 100;
  std::string cwd;  // working directory; empty: the current one
  // Variables to set (name, value) or, with a nullopt value, to remove.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

struct TerminalOutcome {
  std::string terminal;  // every byte the terminal received (the line discipline sends "\n" as "\r\n")
  std::string out;       // standard output, when it was not on the terminal
  int status = -1;       // exit status, or 128 + signal number
};

// Runs `child` in a forked process whose standard error (and standard output,
// as the options say) is the terminal; the child's exit status is the
// status `child` exits with (0 should it return). The child must not return
// into the test framework's state: it runs, then exits.
TerminalOutcome on_terminal(const std::function<void()>& child, const TerminalOptions& options = {});

// Runs the built loomstave with the arguments on a terminal.
TerminalOutcome loomstave_on_terminal(const std::vector<std::string>& args, const TerminalOptions& options = {});

// The lines the terminal shows once the bytes have been drawn, top to bottom,
// without trailing blanks: printable text overwrites at the cursor, "\r"
// returns to the first column, "\n" starts the next line, "\b" steps back,
// and "ESC [ K" (or "ESC [ 0 K", "ESC [ 2 K") erases the line from the cursor
// (or the whole line). Any other escape sequence is kept as text, so that a
// test sees it.
std::vector<std::string> screen(std::string_view bytes);

// The lines of a text written off a terminal, without trailing blanks, for
// comparing with screen().
std::vector<std::string> shown_lines(std::string_view text);

}  // namespace loomstave_test
