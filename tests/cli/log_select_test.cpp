// `log` with --first, --last, --since, --until, --author and --tag, through
// the built binary: each selection shows exactly the full log's lines of the
// revs it picks, in columns as wide as those lines need. The oracle for the
// widths is the full log of a second container holding the same history up
// to the last rev picked, with every row not picked narrowed (a one-letter
// author, no touched references, a plain edit, no tags): its lines of the
// picked revs are what the selection must print.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "support/container_builder.hpp"
#include "support/pty.hpp"
#include "support/run.hpp"
#include "support/terminal.hpp"

namespace {

using loomstave_test::Commit;
using loomstave_test::ContainerBuilder;
using loomstave_test::Outcome;
using loomstave_test::TempDir;
using Revs = std::set<std::uint64_t>;
using Lines = std::vector<std::string>;

// 2024-03-05 00:00:00 UTC, in milliseconds.
constexpr std::uint64_t kMarch5 = 1709596800000;
constexpr std::uint64_t kMinute = 60'000;
constexpr std::uint64_t kHour = 60 * kMinute;
constexpr std::uint64_t kDay = 24 * kHour;

struct Planned {
  std::uint64_t wall_time;
  std::string author;
  std::string label;
  std::size_t touched = 1;
  std::optional<std::uint64_t> undo_of;
};

struct TagOp {
  bool add;
  std::uint64_t rev;
  std::string name;
};

// Twelve commits whose times sit on the edges of the spans the tests name.
const std::vector<Planned> kHistory = {
    {kMarch5 - 1, "ana", "last of the 4th"},                                        // r1
    {kMarch5, "Bartholomew Longname-Smythe", "first of the 5th", 12},               // r2
    {kMarch5 + 9 * kHour + 30 * kMinute, "ana", "09:30 sharp"},                     // r3
    {kMarch5 + 9 * kHour + 31 * kMinute - 1, "Zo\u00eb Kova\u010d", "09:30 ends"},  // r4
    {kMarch5 + 9 * kHour + 31 * kMinute, "bo", "09:31"},                            // r5
    {kMarch5 + 12 * kHour, "bo", "undo at noon", 1, 5},                             // r6
    {kMarch5 + kDay - 1, "anabel", "last of the 5th"},                              // r7
    {kMarch5 + kDay, "ana", "first of the 6th"},                                    // r8
    {253402300800000, "ana", "past 9999, shown without a time"},                    // r9
    {kMarch5 + 2 * kDay, "ana", "the 7th", 3},                                      // r10
    {kMarch5 + 3 * kDay, "Ana", "the 8th, capital A"},                              // r11
    {kMarch5 + 3 * kDay + kHour, "ana", "the 8th, later"},                          // r12
};
const std::vector<TagOp> kTags = {
    {true, 3, "v1"},  {true, 3, "release"}, {true, 8, "v1"}, {false, 8, "v1"}, {true, 10, "a-very-long-tag-name"},
    {true, 12, "v1"}, {true, 6, "noon"},
};

// The history of kHistory, or with `picked` given the oracle's: the rows up to
// the last rev picked, those not picked narrowed, tags only on picked revs.
void build(const std::string& root, const Revs* picked) {
  ContainerBuilder b(root);
  const std::uint64_t end = picked == nullptr ? kHistory.size() : (picked->empty() ? 0 : *picked->rbegin());
  for (std::uint64_t rev = 1; rev <= end; ++rev) {
    const Planned& s = kHistory[rev - 1];
    const bool shown = picked == nullptr || picked->contains(rev);
    Commit commit{.author = shown ? s.author : "a", .label = s.label, .wall_time = s.wall_time};
    if (shown) {
      for (std::size_t t = 1; t <= s.touched; ++t) commit.touched.push_back(fmt::format("pin p{}", t));
    }
    if (s.undo_of && shown) {
      b.undo(*s.undo_of, commit);
    } else {
      b.edit(commit);
    }
  }
  for (const TagOp& t : kTags) {
    if (t.rev > end || (picked != nullptr && !picked->contains(t.rev))) continue;
    if (t.add) {
      b.tag(t.rev, t.name);
    } else {
      b.untag(t.rev, t.name);
    }
  }
  b.write();
}

Outcome log(const std::vector<std::string>& args, const std::string& tz = "UTC0") {
  loomstave_test::RunOptions options;
  options.env = {{"TZ", tz}};
  std::vector<std::string> argv = {"log"};
  argv.insert(argv.end(), args.begin(), args.end());
  return loomstave_test::loomstave(argv, options);
}

std::uint64_t rev_of(const std::string& line) {
  if (line.starts_with("{")) {
    auto value = loomstave_json::parse(line);
    EXPECT_TRUE(value) << line;
    return value ? std::get<std::uint64_t>(loomstave_json::find(std::get<loomstave_json::Object>(value->v), "rev")->v)
                 : 0;
  }
  EXPECT_TRUE(line.starts_with("r")) << line;
  return std::stoull(line.substr(1, line.find(' ') - 1));
}

// The lines of a text whose rev is picked.
Lines picked_lines(const std::string& text, const Revs& picked) {
  Lines out;
  for (const std::string& line : loomstave_test::lines_in(text)) {
    if (picked.contains(rev_of(line))) out.push_back(line);
  }
  return out;
}

Revs revs_in(const std::string& text) {
  Revs out;
  for (const std::string& line : loomstave_test::lines_in(text)) out.insert(rev_of(line));
  return out;
}

class LogSelect : public ::testing::Test {
 protected:
  void SetUp() override { build(root(), nullptr); }
  [[nodiscard]] std::string root() const { return dir_ / "board.lsv"; }

  // The selection's output: the revs expected, its lines the oracle's, its
  // JSON lines the full JSON log's lines of those revs.
  void expect_selects(const std::vector<std::string>& options, const Revs& expected, const std::string& tz = "UTC0") {
    const std::string what = fmt::format("{} (TZ={})", fmt::join(options, " "), tz);
    std::vector<std::string> args = options;
    args.push_back(root());
    const Outcome selected = log(args, tz);
    ASSERT_EQ(selected.status, 0) << what << ": " << selected.err;
    EXPECT_EQ(selected.err, "") << what;
    EXPECT_EQ(revs_in(selected.out), expected) << what;

    TempDir oracle_dir;
    const std::string oracle = oracle_dir / "oracle.lsv";
    build(oracle, &expected);
    const Outcome full = log({oracle}, tz);
    ASSERT_EQ(full.status, 0) << full.err;
    EXPECT_EQ(loomstave_test::lines_in(selected.out), picked_lines(full.out, expected)) << what;

    args.insert(args.begin(), "--json");
    const Outcome json = log(args, tz);
    ASSERT_EQ(json.status, 0) << what << ": " << json.err;
    EXPECT_EQ(loomstave_test::lines_in(json.out), picked_lines(log({"--json", root()}, tz).out, expected)) << what;
  }

 private:
  TempDir dir_;
};

TEST_F(LogSelect, FirstAndLast) {
  expect_selects({"--last", "5"}, {8, 9, 10, 11, 12});
  expect_selects({"--first", "3"}, {1, 2, 3});
  expect_selects({"--first", "1"}, {1});
  expect_selects({"--last", "1"}, {12});
  expect_selects({"--first", "0"}, {});
  expect_selects({"--last", "0"}, {});
  expect_selects({"--last", "000012"}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  expect_selects({"--first", "99"}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
}

TEST_F(LogSelect, Author) {
  // Contained, case counts, byte for byte.
  expect_selects({"--author", "ana"}, {1, 3, 7, 8, 9, 10, 12});
  expect_selects({"--author", "Ana"}, {11});
  expect_selects({"--author", "Zo\u00eb"}, {4});
  expect_selects({"--author", "\u00eb K"}, {4});
  expect_selects({"--author", "Longname"}, {2});
  expect_selects({"--author", "nobody"}, {});
  // Filters first, then the first or the last of what they leave.
  expect_selects({"--author", "ana", "--last", "2"}, {10, 12});
  expect_selects({"--author", "ana", "--first", "2"}, {1, 3});
  // The long author is left out, and so is the width it would need.
  const Outcome full = log({root()});
  const Outcome picked = log({"--author", "ana", root()});
  const Lines full_lines = picked_lines(full.out, {1, 3});
  const Lines picked_lines_shown = loomstave_test::lines_in(picked.out);
  ASSERT_GE(picked_lines_shown.size(), 2u);
  EXPECT_LT(picked_lines_shown[0].size(), full_lines[0].size());
  // "ana" padded to the author column, two spaces, the kind.
  EXPECT_NE(full_lines[0].find("  ana" + std::string(24 + 2, ' ') + "edit"), std::string::npos) << full_lines[0];
  EXPECT_NE(picked_lines_shown[0].find("  ana" + std::string(3 + 2, ' ') + "edit  "), std::string::npos)
      << picked_lines_shown[0];
}

TEST_F(LogSelect, SinceAndUntil) {
  // A date alone in --until runs to the end of that day; both ends count.
  expect_selects({"--since", "2024-03-05", "--until", "2024-03-05"}, {2, 3, 4, 5, 6, 7});
  expect_selects({"--since", "2024-03-05T09:30", "--until", "2024-03-05T09:30"}, {3, 4});
  expect_selects({"--since", "2024-03-05T09:30:00.001", "--until", "2024-03-05T09:30:59.999"}, {4});
  expect_selects({"--since", "2024-03-05T09:30:59.9", "--until", "2024-03-05 09:31:00"}, {4, 5});
  expect_selects({"--until", "2024-03-04"}, {1});
  // A row whose time the log shows empty lies in no span.
  expect_selects({"--since", "2024-03-08"}, {11, 12});
  expect_selects({"--since", "0000-01-01"}, {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12});
  expect_selects({"--since", "2024-03-06", "--until", "2024-03-05"}, {});
  expect_selects({"--since", "2024-03-05", "--last", "2"}, {11, 12});
  // At an explicit offset the local zone does not count.
  for (const char* tz : {"UTC0", "Asia/Tokyo", "America/New_York"}) {
    expect_selects({"--since", "2024-03-05T10:30+01:00", "--until", "2024-03-05T10:30+0100"}, {3, 4}, tz);
    expect_selects({"--since", "2024-03-05T09:30Z", "--until", "2024-03-05T09:31Z"}, {3, 4, 5}, tz);
    expect_selects({"--until", "2024-03-05-05:00"}, {1, 2, 3, 4, 5, 6, 7, 8}, tz);
  }
  // Without one, the clock is the local zone's.
  expect_selects({"--since", "2024-03-05T10:30", "--until", "2024-03-05T10:30"}, {3, 4}, "Europe/Berlin");
  // The 5th in Tokyo is 15:00 UTC on the 4th to 15:00 UTC on the 5th; the
  // 4th in New York is 05:00 UTC on the 4th to 05:00 UTC on the 5th.
  expect_selects({"--since", "2024-03-05", "--until", "2024-03-05"}, {1, 2, 3, 4, 5, 6}, "Asia/Tokyo");
  expect_selects({"--since", "2024-03-04", "--until", "2024-03-04"}, {1, 2}, "America/New_York");
}

TEST_F(LogSelect, Tag) {
  // At the end of the history: v1 left rev 8.
  expect_selects({"--tag", "v1"}, {3, 12});
  expect_selects({"--tag", " v1 "}, {3, 12});
  expect_selects({"--tag", "release"}, {3});
  expect_selects({"--tag", "noon"}, {6});
  expect_selects({"--tag", "a-very-long-tag-name"}, {10});
  expect_selects({"--tag", "V1"}, {});
  expect_selects({"--tag", "v1", "--author", "ana", "--since", "2024-03-06"}, {12});
  // Revs without tags shown: no tag column, whatever the others carry.
  expect_selects({"--first", "2"}, {1, 2});
  EXPECT_EQ(log({"--first", "2", root()}).out.find("  ["), std::string::npos);
}

TEST_F(LogSelect, WithoutOptionsTheLogIsWhole) {
  const Outcome whole = log({root()});
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(loomstave_test::lines_in(whole.out).size(), kHistory.size());
  // A selection of every line is the whole log, byte for byte.
  EXPECT_EQ(log({"--first", "12", root()}).out, whole.out);
  EXPECT_EQ(log({"--last", "100", root()}).out, whole.out);
  EXPECT_EQ(log({"--author", "", root()}).out, whole.out);
  EXPECT_EQ(log({"--json", "--last", "12", root()}).out, log({"--json", root()}).out);
}

TEST_F(LogSelect, MalformedValuesAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string hint = "\n\nUsage: loomstave log <CONTAINER>\n\nFor more information, try '--help'.\n";
  const std::string count = "a count of lines is a decimal number";
  const std::string when = "a time is an ISO 8601 date or date and time, such as 2024-03-05 or 2024-03-05T09:30";
  const std::vector<Case> cases = {
      {{"--last", "abc"}, "error: invalid value 'abc' for '--last <N>': " + count},
      {{"--first", "-1"}, "error: invalid value '-1' for '--first <N>': " + count},
      {{"--first", "1.5"}, "error: invalid value '1.5' for '--first <N>': " + count},
      {{"--last", ""}, "error: invalid value '' for '--last <N>': " + count},
      {{"--last", "+3"}, "error: invalid value '+3' for '--last <N>': " + count},
      {{"--last", "99999999999999999999"}, "error: invalid value '99999999999999999999' for '--last <N>': " + count},
      {{"--since", "2023-02-29"}, "error: invalid value '2023-02-29' for '--since <WHEN>': " + when},
      {{"--until", "2024-03-05T24:00"}, "error: invalid value '2024-03-05T24:00' for '--until <WHEN>': " + when},
      {{"--since", "yesterday"}, "error: invalid value 'yesterday' for '--since <WHEN>': " + when},
      {{"--until", "2024-03-05T09:30+25:00"},
       "error: invalid value '2024-03-05T09:30+25:00' for '--until <WHEN>': " + when},
      {{"--first", "1", "--last", "1"}, "error: the argument '--last <N>' cannot be used with '--first <N>'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back(root());
    for (const bool json : {false, true}) {
      if (json) args.insert(args.begin(), "--json");
      const Outcome out = log(args);
      EXPECT_EQ(out.status, 2) << c.err;
      EXPECT_EQ(out.out, "") << c.err;
      EXPECT_EQ(out.err, c.err + hint);
    }
  }
}

// The local day a date names is the day the log's time column shows, even
// where the clock skips midnight.
TEST(LogSelectZone, ADateIsTheDayTheTimeColumnShows) {
  TempDir dir;
  ContainerBuilder b(dir / "board.lsv");
  // 2018-11-04 02:30 and 03:30 UTC: 23:30 on the 3rd at -03:00, and 01:30
  // on the 4th at -02:00 in Sao Paulo, whose clock went from 00:00 to 01:00.
  b.edit({.label = "late on the 3rd", .wall_time = 1541298600000});
  b.edit({.label = "early on the 4th", .wall_time = 1541302200000});
  b.write();
  const std::string tz = "America/Sao_Paulo";
  const Lines whole = loomstave_test::lines_in(log({b.root()}, tz).out);
  ASSERT_EQ(whole.size(), 2u);
  EXPECT_NE(whole[0].find("2018-11-03 23:30:00"), std::string::npos) << whole[0];
  EXPECT_NE(whole[1].find("2018-11-04 01:30:00"), std::string::npos) << whole[1];
  EXPECT_EQ(loomstave_test::lines_in(log({"--since", "2018-11-04", b.root()}, tz).out), Lines{whole[1]});
  EXPECT_EQ(loomstave_test::lines_in(log({"--until", "2018-11-03", b.root()}, tz).out), Lines{whole[0]});
}

// On a terminal the texts are shown escaped, but --author and --tag match
// the stored texts, and the columns fit the lines picked as shown.
TEST(LogSelectTerminal, FiltersMatchTheStoredTexts) {
  LOOMSTAVE_REQUIRE_PTY();
  TempDir dir;
  ContainerBuilder b(dir / "board.lsv");
  b.edit({.author = "zo\t\u00eb", .label = "tab"}).edit({.author = "back\\slash", .label = "backslash"});
  b.edit({.author = "ana", .label = "plain"}).tag(1, "v\a1").tag(3, "x").write();
  // The terminal's rows as the escaped container's log shows them off a
  // terminal.
  ContainerBuilder shown(dir / "shown.lsv");
  shown.edit({.author = "zo\\t\u00eb", .label = "tab"}).edit({.author = "a", .label = "backslash"});
  shown.edit({.author = "a", .label = "plain"}).tag(1, "v\\a1").write();
  const Outcome oracle = log({"--first", "1", shown.root()});
  ASSERT_EQ(oracle.status, 0) << oracle.err;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"log", "--author", "\t", "board.lsv"}, {"log", "--tag", "v\a1", "board.lsv"}}) {
    SCOPED_TRACE(args[1]);
    const auto on_terminal = loomstave_test::loomstave_on_terminal(args, {.cwd = dir.path(), .env = {{"TZ", "UTC0"}}});
    EXPECT_EQ(on_terminal.status, 0);
    EXPECT_EQ(loomstave_test::screen(on_terminal.terminal), loomstave_test::shown_lines(oracle.out));
  }
  // The escaped spelling is not the stored one.
  for (const auto& [author, count] :
       std::vector<std::pair<std::string, std::size_t>>{{"\\t", 0}, {"\\\\", 0}, {"\\", 1}, {"\u00eb", 1}}) {
    const auto on_terminal = loomstave_test::loomstave_on_terminal({"log", "--author", author, "board.lsv"},
                                                                   {.cwd = dir.path(), .env = {{"TZ", "UTC0"}}});
    EXPECT_EQ(on_terminal.status, 0);
    EXPECT_EQ(loomstave_test::screen(on_terminal.terminal).size(), count) << author << ": " << on_terminal.terminal;
  }
}

// A break ends the log after the lines selected from the rows before it.
TEST(LogSelectBreak, EndsTheLogAfterTheSelectedLines) {
  TempDir dir;
  const auto history = [](ContainerBuilder& b) {
    b.edit({.author = "ana", .label = "one"}).edit({.author = "Bartholomew", .label = "two"});
    b.edit({.author = "ana", .label = "three"}).edit({.author = "bo", .label = "four"});
  };
  ContainerBuilder broken(dir / "broken.lsv");
  history(broken);
  broken.chain_to(std::string(64, 'c')).edit({.label = "rewritten"}).edit().write();
  ContainerBuilder clean(dir / "clean.lsv");
  history(clean);
  clean.write();
  const Outcome whole = log({broken.root()});
  ASSERT_EQ(whole.status, 1);
  ASSERT_NE(whole.err, "");
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--last", "2"}, {"--first", "3"}, {"--author", "ana"}, {"--author", "nobody"}}) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(options, " ")));
    std::vector<std::string> args = options;
    args.push_back(broken.root());
    const Outcome out = log(args);
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.err, whole.err);
    args.back() = clean.root();
    const Outcome oracle = log(args);
    EXPECT_EQ(oracle.status, 0);
    EXPECT_EQ(out.out, oracle.out);
    // As JSON the fault is the last line.
    args.back() = broken.root();
    args.insert(args.begin(), "--json");
    const Outcome json = log(args);
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.err, "");
    const Lines lines = loomstave_test::lines_in(json.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("\"fault\""), std::string::npos) << lines.back();
    args.back() = clean.root();
    EXPECT_EQ(Lines(lines.begin(), lines.end() - 1), loomstave_test::lines_in(log(args).out));
  }
}

}  // namespace
