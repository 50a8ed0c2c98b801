// The built program's command line: streams, exit statuses and texts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "support/paths.hpp"
#include "support/run.hpp"

namespace {

using loomstave_test::loomstave;
using loomstave_test::Outcome;

// The expected help texts are spelled out here word for word, so a change to the program's wording
// has to be repeated in these constants. They hold no line breaks, which is why they are compared
// with folded() output.
constexpr const char* kLogAbout =
    "Print a container's commit log \u2014 rev, time, author, kind, op count, label \u2014 oldest first, the order the "
    "file holds. Read-only: it takes no lock and repairs nothing, so it is safe to run against a container the editor "
    "has open. A log that stops verifying prints the trail up to the break, then the break";
constexpr const char* kVerifyAbout =
    "Verify a container's log end to end: every chain link and every folded-state stamp. Opening the editor samples "
    "the stamps \u2014 recomputing one costs a pass over the whole document \u2014 so this is the fsck that proves a "
    "log "
    "whole, and the only check that names a drifted record exactly. Read-only, and exits non-zero on any fault";
constexpr const char* kMigrateAbout =
    "Carry a container written when revs were zstd over to gzip, which is what every build since writes and what a "
    "browser can read. Each rev lands under its new name before the old one goes, the rows are re-stamped against the "
    "bytes that are now there, and the projection is refreshed; running it twice is running it once. Takes the "
    "container's lock, so close the editor on it first";
// Used both ways: the top-level help must contain it, and the help of a single subcommand must
// not.
constexpr const char* kHelpAbout = "Print this message or the help of the given subcommand(s)";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The text with each line break and the indentation after it as one space:
// help is wrapped to the width it is shown at.
std::string folded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Each line feed gives a space of its own, so a paragraph break does not fold away: "a\n\n  b"
    // becomes "a", two spaces, "b". An expected text therefore matches only within one paragraph.
    if (text[i] == '\n') {
      while (i + 1 < text.size() && text[i + 1] == ' ') ++i;
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

// Off a terminal, help is wrapped to 80 columns.
void fits_80(const std::string& text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line feed is measured too; `start` then moves past the end of the text
    // and the loop stops.
    if (end == std::string::npos) end = text.size();
    std::size_t chars = 0;
    // Counts the bytes that do not continue a UTF-8 sequence, so the em dash of the help texts
    // counts as one column, not three.
    for (std::size_t i = start; i < end; ++i) chars += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    EXPECT_LE(chars, 80u) << text.substr(start, end - start);
    start = end + 1;
  }
}

// Takes the output of `--help` as the reference, then requires the other ways of asking for help
// to give the same bytes.
TEST(CommandLine, TopLevelHelp) {
  const Outcome help = loomstave({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(has(help.out, "Usage: loomstave <COMMAND>")) << help.out;
  // Wrapping may break a description at any of its spaces, so the search runs on the folded text.
  for (const char* about : {kLogAbout, kVerifyAbout, kMigrateAbout, kHelpAbout}) {
    EXPECT_TRUE(has(folded(help.out), about)) << help.out;
  }
  fits_80(help.out);
  // The two spaces before each name look for it at the indentation of the list; a mention inside a
  // sentence, with a single space before it, does not match.
  for (const char* name : {"  log ", "  verify ", "  migrate ", "  help ", "-h, --help"}) {
    EXPECT_TRUE(has(help.out, name)) << name;
  }
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"-h"}, {"help"}}) {
    const Outcome same = loomstave(args);
    EXPECT_EQ(same.status, 0) << args[0];
    EXPECT_EQ(same.out, help.out) << args[0];
    EXPECT_EQ(same.err, "") << args[0];
  }
  // No arguments at all: the same help, as an error.
  const Outcome bare = loomstave({});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  // Only the stream and the status differ from a requested help: the text has to be identical to
  // the one `--help` printed.
  EXPECT_EQ(bare.err, help.out);
}

// For each subcommand, `help <name>` is checked in detail and then serves as the reference for the
// option forms.
TEST(CommandLine, SubcommandHelp) {
  struct Case {
    const char* name;
    const char* about;
    const char* argument;
  };
  for (const Case& c : {Case{"log", kLogAbout, "The `.lsv` container to read"},
                        Case{"verify", kVerifyAbout, "The `.lsv` container to check"},
                        Case{"migrate", kMigrateAbout, "The `.lsv` container to carry over"}}) {
    const Outcome help = loomstave({"help", c.name});
    EXPECT_EQ(help.status, 0) << c.name;
    EXPECT_EQ(help.err, "");
    EXPECT_TRUE(has(folded(help.out), c.about)) << help.out;
    EXPECT_TRUE(has(help.out, c.argument)) << help.out;
    fits_80(help.out);
    // Searched in the text as printed, not folded, so the usage has to stand unbroken on one line.
    EXPECT_TRUE(has(help.out, std::string("Usage: loomstave ") + c.name + " <CONTAINER>")) << help.out;
    // The about text is the whole description: no other subcommand's text.
    EXPECT_FALSE(has(help.out, kHelpAbout)) << help.out;
    // The last form also names a container. The test creates no some.lsv, so help has to be
    // answered without the container being there.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{c.name, "--help"}, {c.name, "-h"}, {c.name, "some.lsv", "--help"}}) {
      const Outcome same = loomstave(args);
      EXPECT_EQ(same.status, 0);
      EXPECT_EQ(same.out, help.out) << args[1];
      EXPECT_EQ(same.err, "");
    }
  }
}

// Each case compares the whole of standard error, so blank lines, tips and the final line feed are
// all part of what is checked.
TEST(CommandLine, UsageErrorsGoToStandardErrorWithStatusTwo) {
  const std::string hint = "\n\nFor more information, try '--help'.\n";
  // The general usage closes errors found before a subcommand is recognized; once one is, the
  // error shows that subcommand's own usage, as `log` below does.
  const std::string top = "\n\nUsage: loomstave <COMMAND>" + hint;
  const std::string log = "\n\nUsage: loomstave log <CONTAINER>" + hint;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Tips appear only for near misses: "verfy" and "migrat" lack one letter and "lgo" swaps two
  // neighbours, while "frob" is too far from every name. The lone byte 0xFF is not UTF-8 and is
  // expected back as the three bytes of U+FFFD. The advice to use "--" is expected for long
  // options after `log`, but not for "-x" or for options given before any subcommand.
  const Case cases[] = {
      {{"frob"}, "error: unrecognized subcommand 'frob'" + top},
      {{"verfy", "x.lsv"},
       "error: unrecognized subcommand 'verfy'\n\n  tip: a similar subcommand exists: 'verify'" + top},
      {{"migrat"}, "error: unrecognized subcommand 'migrat'\n\n  tip: a similar subcommand exists: 'migrate'" + top},
      {{"help", "lgo"}, "error: unrecognized subcommand 'lgo'\n\n  tip: a similar subcommand exists: 'log'" + top},
      {{"\xff"}, "error: unrecognized subcommand '\xEF\xBF\xBD'" + top},
      {{"--version"}, "error: unexpected argument '--version' found" + top},
      {{"-V"}, "error: unexpected argument '-V' found" + top},
      {{"log"}, "error: the following required arguments were not provided:\n  <CONTAINER>" + log},
      {{"log", ""}, "error: a value is required for '<CONTAINER>' but none was supplied" + log},
      {{"log", "a.lsv", "b.lsv"}, "error: unexpected argument 'b.lsv' found" + log},
      {{"verify", "a.lsv", "b.lsv"},
       "error: unexpected argument 'b.lsv' found\n\nUsage: loomstave verify <CONTAINER>" + hint},
      // An unknown option is named even though the container is missing too.
      {{"log", "--frob"},
       "error: unexpected argument '--frob' found\n\n  tip: to pass '--frob' as a value, use "
       "'-- --frob'" +
           log},
      {{"migrate", "a.lsv", "-x"},
       "error: unexpected argument '-x' found\n\nUsage: loomstave migrate <CONTAINER>" + hint},
      {{"log", "--version", "a.lsv"},
       "error: unexpected argument '--version' found\n\n  tip: to pass '--version' "
       "as a value, use '-- --version'" +
           log},
  };
  for (const Case& c : cases) {
    const Outcome r = loomstave(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
}

// Runs the binary through a symbolic link with another name. The link is invoked by its full path,
// yet the usage line is expected to show just its last component.
TEST(CommandLine, UsageLinesNameTheProgramAsInvoked) {
  loomstave_test::TempDir dir;
  const std::string link = dir / "ls2";
  // Fatal on failure, since without the link there would be no program to run below.
  ASSERT_EQ(symlink(loomstave_test::binary_path().c_str(), link.c_str()), 0);
  const Outcome r = loomstave_test::run({link, "log"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(has(r.err, "\n\nUsage: ls2 log <CONTAINER>\n")) << r.err;
}

// The path is carried byte for byte to the file system and shown with
// U+FFFD where it is not UTF-8.
TEST(CommandLine, PathsNeedNotBeUtf8) {
  loomstave_test::TempDir dir;
  // The container does not exist yet, so this run shows how a failure prints the name: U+FFFD in
  // place of the raw byte.
  const Outcome missing = loomstave({"log", "\xff.lsv"}, {{}, dir.path(), ""});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_TRUE(missing.err.starts_with("\xEF\xBF\xBD.lsv: ")) << missing.err;
  EXPECT_TRUE(missing.err.ends_with("\n"));
  // The first line feed is also the last byte, so the message is exactly one line.
  EXPECT_EQ(missing.err.find('\n'), missing.err.size() - 1) << missing.err;

  ASSERT_EQ(mkdir((dir / "\xff.lsv").c_str(), 0777), 0);
  loomstave_test::write_file(dir / "\xff.lsv/manifest.jsonl", "");
  // The same argument now has to reach the directory made above. Had the program opened the name
  // with U+FFFD in it, it would find nothing and fail as before. An empty manifest is a valid log
  // with no lines to print.
  const Outcome empty = loomstave({"log", "\xff.lsv"}, {{}, dir.path(), ""});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "");

  // A path that looks like an option, passed after "--".
  ASSERT_EQ(mkdir((dir / "-x.lsv").c_str(), 0777), 0);
  loomstave_test::write_file(dir / "-x.lsv/manifest.jsonl", "");
  // Without the "--" the leading dash would make this an unexpected argument, as "-x" is in the
  // usage errors above.
  const Outcome dashed = loomstave({"log", "--", "-x.lsv"}, {{}, dir.path(), ""});
  EXPECT_EQ(dashed.status, 0) << dashed.err;
}

// A report goes to standard error, rendered, with status 1; the switch picks
// the narrated form. Off a terminal nothing is coloured.
TEST(CommandLine, ReportsAreRenderedOnStandardError) {
  loomstave_test::TempDir dir;
  ASSERT_EQ(mkdir((dir / "torn.lsv").c_str(), 0777), 0);
  // Seven bytes, cut off in the middle of a record and without a line feed; the columns expected
  // below follow from that length.
  loomstave_test::write_file(dir / "torn.lsv/manifest.jsonl", "{\"rev\":");
  // The drawn form is chosen whenever LOOMSTAVE_REPORT is not "plain", hence the entry without a
  // value here.
  const Outcome drawn = loomstave({"log", "torn.lsv"}, {{{"LOOMSTAVE_REPORT", std::nullopt}}, dir.path(), ""});
  EXPECT_EQ(drawn.status, 1);
  EXPECT_EQ(drawn.out, "");
  EXPECT_TRUE(drawn.err.starts_with("  × ")) << drawn.err;
  EXPECT_TRUE(has(drawn.err, "╭─[torn.lsv/manifest.jsonl:1:1]")) << drawn.err;
  // The line number sits in a gutter one digit wide, and the source line is short enough to be
  // shown without an ellipsis.
  EXPECT_TRUE(has(drawn.err, " 1 │ {\"rev\":\n")) << drawn.err;
  EXPECT_TRUE(has(drawn.err, "╰── here")) << drawn.err;
  // render() leaves off the final line feed, so the one expected here is added when the report is
  // printed.
  EXPECT_TRUE(drawn.err.ends_with("╰────\n")) << drawn.err;
  // An escape byte anywhere would mean that colour was switched on.
  EXPECT_EQ(drawn.err.find('\x1b'), std::string::npos);

  const Outcome told = loomstave({"log", "torn.lsv"}, {{{"LOOMSTAVE_REPORT", "plain"}}, dir.path(), ""});
  EXPECT_EQ(told.status, 1);
  EXPECT_TRUE(told.err.starts_with("Error: ")) << told.err;
  EXPECT_TRUE(has(told.err, "Begin snippet for torn.lsv/manifest.jsonl starting at line 1, column 1")) << told.err;
  // The narrated columns are 1-based and include both ends: a span over all seven bytes reads 1 to
  // 7.
  EXPECT_TRUE(has(told.err, "    label at line 1, columns 1 to 7: here\n")) << told.err;
}

// verify prints its lines and then the time; migrate prints one line with
// the time; a failure of either prints no time.
TEST(CommandLine, VerifyAndMigrateOutputRules) {
  loomstave_test::TempDir dir;
  // Times vary from run to run, so just their shape is checked: digits, one decimal, a unit. The
  // units are alternatives rather than a character class because std::regex over char works on
  // bytes, and µ takes two of them in UTF-8.
  const std::string elapsed = R"(\d+\.\d(s|ms|µs|ns))";
  const Outcome verify_missing = loomstave({"verify", "\xff.lsv"}, {{}, dir.path(), ""});
  EXPECT_EQ(verify_missing.status, 1);
  // A container that cannot be opened makes the check itself fail, which ends the command before
  // anything is written to standard output.
  EXPECT_EQ(verify_missing.out, "");  // neither lines nor time
  EXPECT_TRUE(verify_missing.err.starts_with("\xEF\xBF\xBD.lsv: ")) << verify_missing.err;
  EXPECT_EQ(verify_missing.err.find('\n'), verify_missing.err.size() - 1) << verify_missing.err;

  const Outcome migrate_missing = loomstave({"migrate", "\xff.lsv"}, {{}, dir.path(), ""});
  EXPECT_EQ(migrate_missing.status, 1);
  EXPECT_EQ(migrate_missing.out, "");  // no time
  EXPECT_TRUE(migrate_missing.err.starts_with("\xEF\xBF\xBD.lsv: ")) << migrate_missing.err;
  EXPECT_EQ(migrate_missing.err.find('\n'), migrate_missing.err.size() - 1) << migrate_missing.err;

  // An empty manifest: verified whole, and nothing to carry over.
  ASSERT_EQ(mkdir((dir / "\xff.lsv").c_str(), 0777), 0);
  loomstave_test::write_file(dir / "\xff.lsv/manifest.jsonl", "");
  const Outcome verified = loomstave({"verify", "\xff.lsv"}, {{}, dir.path(), ""});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.err, "");
  EXPECT_TRUE(verified.out.starts_with("\xEF\xBF\xBD.lsv/manifest.jsonl: ")) << verified.out;
  // The line feed before "in" requires at least one line ahead of the time.
  EXPECT_TRUE(std::regex_search(verified.out, std::regex("\nin " + elapsed + "\n$"))) << verified.out;

  const Outcome migrated = loomstave({"migrate", "\xff.lsv"}, {{}, dir.path(), ""});
  EXPECT_EQ(migrated.status, 0) << migrated.err;
  EXPECT_EQ(migrated.err, "");
  // Here regex_match has to cover the whole output, so any extra line fails the test; the searches
  // for verify's time leave the text before it open.
  EXPECT_TRUE(std::regex_match(migrated.out,
                               std::regex("\xEF\xBF\xBD\\.lsv: already gzip: nothing to do, in " + elapsed + "\n")))
      << migrated.out;

  // A fault: the lines and the time on standard output, then the report.
  loomstave_test::write_file(dir / "\xff.lsv/manifest.jsonl", "{\"rev\":");
  // Unlike a missing container, a torn manifest still yields a listing. Its lines and the time are
  // printed first, and the report it carries then sets status 1.
  const Outcome torn = loomstave({"verify", "\xff.lsv"}, {{}, dir.path(), ""});
  EXPECT_EQ(torn.status, 1);
  EXPECT_TRUE(std::regex_search(torn.out, std::regex("\nin " + elapsed + "\n$"))) << torn.out;
  EXPECT_TRUE(torn.err.starts_with("  × ")) << torn.err;
  EXPECT_TRUE(torn.err.ends_with("╰────\n")) << torn.err;

  // On one stream the report comes after all of standard output.
  ASSERT_EQ(rename((dir / "\xff.lsv").c_str(), (dir / "torn.lsv").c_str()), 0);
  // The shell takes the argument after the script as $0, so the binary's path needs no quoting
  // inside the script. With both streams sent into one pipe, the order of the bytes shows whether
  // standard output was flushed before the report was written.
  const Outcome merged = loomstave_test::run({"sh", "-c", "\"$0\" verify torn.lsv 2>&1", loomstave_test::binary_path()},
                                             {{}, dir.path(), ""});
  // The shell passes on the status of its last command, which is verify's own.
  EXPECT_EQ(merged.status, 1);
  const std::size_t in = merged.out.find("\nin ");
  const std::size_t report = merged.out.find("  × ");
  ASSERT_NE(in, std::string::npos) << merged.out;
  // npos is the largest value of its type, so a report that never appeared would satisfy the order
  // check below; this line rules that out.
  EXPECT_NE(report, std::string::npos) << merged.out;
  EXPECT_LT(in, report) << merged.out;
}

}  // namespace
