// `log` on a terminal: a label, author or tag holding control characters can
// neither drive the terminal nor break the one-line-per-commit layout, and the
// columns fit the text as shown. Off a terminal the texts are printed as the
// container holds them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/container_builder.hpp"
#include "support/pty.hpp"
#include "support/run.hpp"
#include "support/terminal.hpp"

namespace {

using loomstave_test::ContainerBuilder;
using loomstave_test::Outcome;
using loomstave_test::RunOptions;
using loomstave_test::TempDir;

TEST(LogOnTerminal, ControlCharactersAreShownEscapedInColumnsThatFitThem) {
  LOOMSTAVE_REQUIRE_PTY();
  TempDir dir;
  ContainerBuilder hostile(dir / "hostile.lsv");
  hostile.edit({.label = "line one\nline two"})
      .edit({.author = "zo\t\u00eb", .label = "\x1b[31mred\x1b[0m\x1b[2J"})
      .edit({.label = "back\\slash \u009b2J \x7f"})
      .tag(2, "v\a1")
      .write();
  // The same container with its texts as the terminal must show them: its log
  // off a terminal is the oracle for the terminal's screen, widths included.
  ContainerBuilder shown(dir / "shown.lsv");
  shown.edit({.label = "line one\\nline two"})
      .edit({.author = "zo\\t\u00eb", .label = "\\x1b[31mred\\x1b[0m\\x1b[2J"})
      .edit({.label = "back\\\\slash \\u009b2J \\x7f"})
      .tag(2, "v\\a1")
      .write();

  const auto on_terminal = loomstave_test::loomstave_on_terminal({"log", "hostile.lsv"}, {.cwd = dir.path()});
  EXPECT_EQ(on_terminal.status, 0);
  EXPECT_EQ(on_terminal.terminal.find('\x1b'), std::string::npos) << on_terminal.terminal;
  const Outcome oracle = loomstave_test::loomstave({"log", "shown.lsv"}, RunOptions{{}, dir.path(), ""});
  ASSERT_EQ(oracle.status, 0) << oracle.err;
  const auto rows = loomstave_test::screen(on_terminal.terminal);
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows, loomstave_test::shown_lines(oracle.out));

  // Off a terminal: the container's bytes, as before.
  const Outcome piped = loomstave_test::loomstave({"log", "hostile.lsv"}, RunOptions{{}, dir.path(), ""});
  EXPECT_EQ(piped.status, 0);
  for (const char* raw :
       {"line one\nline two", "zo\t\u00eb", "\x1b[31mred\x1b[0m\x1b[2J", "back\\slash \u009b2J \x7f", "v\a1"}) {
    EXPECT_NE(piped.out.find(raw), std::string::npos) << raw;
  }
  EXPECT_EQ(std::count(piped.out.begin(), piped.out.end(), '\n'), 4);
}

}  // namespace
