/*
 * Checks how manifest rows become aligned log lines: widths come from the rows passed in one call,
 * counted in characters, and times are written in a chosen zone. Most tests build rows with a
 * helper, render them and compare whole lines; the last starts from manifest rows instead. Tests
 * of local time change the process-wide TZ through a scoped guard, so the guard must be
 * constructed before the call under test. A large sweep compares the time column with the
 * one-instant conversion, which a table of exact texts pins down separately.
 */
#include "store/manifest/history.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace history = loomstave_store::history;
using loomstave_store::RowKind;

// The default wall_time is 2024-03-05 14:07:09 UTC in milliseconds, the text that the column cases
// expect for rows that give no time of their own.
history::Row display(loomstave_doc::Rev rev, std::string author, RowKind kind, std::uint64_t touched,
                     std::vector<std::string> tags, std::string label, std::int64_t wall_time = 1709647629000) {
  history::Row row;
  row.written = {kind, std::move(author), wall_time};
  row.label = std::move(label);
  row.tags = std::move(tags);
  row.rev = rev;
  row.touched = touched;
  return row;
}

// Sets TZ for the scope of a test and restores it afterwards.
class Zone {
 public:
  explicit Zone(const char* tz) {
    // Copied into a string before setenv runs, because the pointer getenv returns may not stay
    // valid once the variable changes.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    // localtime_r need not look at TZ again by itself, so the C library is told of the change here
    // and again after the restore.
    tzset();
  }
  ~Zone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty means TZ was not set at all, which is restored by unsetting it; a TZ set to an empty
  // string is a different state and is set back as such.
  std::optional<std::string> saved_;
};

// The widest cell sets each column: "undo of r8" has 10 characters, so "edit" gets 6 blanks of
// padding, 2 of separator and 1 more because the count is right-aligned to "12". The singular
// "name" is padded to the length of "names".
TEST(HistoryLines, TheThreeRowExampleByteForByte) {
  const std::vector<history::Row> rows = {
      display(7, "ana", RowKind::Edit{}, 1, {}, "add pin", 1709647629000),
      display(8, "bo", RowKind::Edit{}, 12, {"beta", "wip"}, "route power", 1709647710000),
      display(10, "ana", RowKind::Undo{8}, 12, {}, "undo route power", 1709647742000),
  };
  const std::vector<std::string> expected = {
      "r7   2024-03-05 14:07:09  ana  edit         1 name               add pin",
      "r8   2024-03-05 14:08:30  bo   edit        12 names  [beta wip]  route power",
      "r10  2024-03-05 14:09:02  ana  undo of r8  12 names              undo route power",
  };
  // The explicit UTC zone does not depend on TZ, so it is checked before the guard; the call
  // without a zone follows TZ and needs it.
  EXPECT_EQ(history::lines(rows, history::Zone::utc()), expected);
  Zone utc("UTC0");
  EXPECT_EQ(history::lines(rows), expected);
}

TEST(HistoryLines, Columns) {
  struct Case {
    const char* name;
    std::vector<history::Row> rows;
    std::vector<std::string> expected;
  };
  const std::string t = "2024-03-05 14:07:09";
  const std::vector<Case> cases = {
      {"no rows", {}, {}},
      {"no tags: no tag column; touched 0, 1, 2",
       {display(1, "ana", RowKind::Edit{}, 0, {}, "a"), display(2, "ana", RowKind::Edit{}, 1, {}, "b"),
        display(3, "ana", RowKind::Edit{}, 2, {}, "c")},
       {"r1  " + t + "  ana  edit  0 names  a", "r2  " + t + "  ana  edit  1 name   b",
        "r3  " + t + "  ana  edit  2 names  c"}},
      {"revs 9 and 10; an empty label keeps the padding",
       {display(9, "ana", RowKind::Edit{}, 3, {}, ""), display(10, "ana", RowKind::Edit{}, 3, {}, "x")},
       {"r9   " + t + "  ana  edit  3 names  ", "r10  " + t + "  ana  edit  3 names  x"}},
      {"non-ASCII authors pad by characters",
       {display(1, "zo\u00eb", RowKind::Edit{}, 1, {}, "a"),
        display(2, "\u00c5sa M\u00fcller", RowKind::Edit{}, 1, {}, "b"), display(3, "bo", RowKind::Edit{}, 1, {}, "c")},
       {"r1  " + t + "  zo\u00eb         edit  1 name   a", "r2  " + t + "  \u00c5sa M\u00fcller  edit  1 name   b",
        "r3  " + t + "  bo          edit  1 name   c"}},
      {"undo of r12 widens the kind column to 11; redo text",
       {display(12, "ana", RowKind::Edit{}, 1, {}, "a"), display(13, "ana", RowKind::Undo{12}, 1, {}, "b"),
        display(14, "ana", RowKind::Redo{13}, 1, {}, "c")},
       {"r12  " + t + "  ana  edit         1 name   a", "r13  " + t + "  ana  undo of r12  1 name   b",
        "r14  " + t + "  ana  redo of r13  1 name   c"}},
      {"a 19-character tag cell; untagged rows get blanks of full width",
       {display(1, "ana", RowKind::Edit{}, 1, {"candidate", "release"}, "a"),
        display(2, "ana", RowKind::Edit{}, 10, {}, "b")},
       {"r1  " + t + "  ana  edit   1 name   [candidate release]  a",
        "r2  " + t + "  ana  edit  10 names                       b"}},
      {"tag cells count characters",
       {display(1, "ana", RowKind::Edit{}, 1, {"\u00e9t\u00e9"}, "a"),
        display(2, "ana", RowKind::Edit{}, 1, {"ab"}, "b")},
       {"r1  " + t + "  ana  edit  1 name   [\u00e9t\u00e9]  a", "r2  " + t + "  ana  edit  1 name   [ab]   b"}},
      {"an unrepresentable time is empty and the later columns shift",
       {display(1, "ana", RowKind::Edit{}, 1, {}, "a", 253402207200001)},
       {"r1    ana  edit  1 name   a"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(history::lines(c.rows, history::Zone::utc()), c.expected) << c.name;
  }
}

TEST(HistoryLines, LocalTimeFollowsTz) {
  const std::vector<history::Row> rows = {display(1, "ana", RowKind::Edit{}, 0, {}, "x", 0)};
  {
    // POSIX offsets count westwards, so -1 means one hour east of UTC and instant 0 reads 01:00.
    // Each block ends its guard before the next begins.
    Zone plus_one("<+01>-1");
    EXPECT_EQ(history::lines(rows), std::vector<std::string>{"r1  1970-01-01 01:00:00  ana  edit  0 names  x"});
  }
  {
    Zone paris("Europe/Paris");
    EXPECT_EQ(history::written_as(1720000000000, history::Zone::local(), history::kLogPattern),
              "2024-07-03 11:46:40");  // summer time, UTC+2
  }
  {
    Zone bogus("No/Such_Zone");  // cannot be determined: offset zero
    EXPECT_EQ(history::lines(rows), std::vector<std::string>{"r1  1970-01-01 00:00:00  ana  edit  0 names  x"});
  }
}

// The time column of each line agrees with the C library's own conversion
// (written_as goes through localtime_r and strftime) in zones with summer
// time, half-hour and odd-second offsets, leap seconds and a POSIX rule, for
// runs of instants that cross their transitions at many spacings.
TEST(HistoryLines, TimesAgreeWithTheCLibraryInEveryZone) {
  std::vector<std::int64_t> instants;
  const std::int64_t starts[] = {
      1711846800,    // 2024-03-31 01:00 UTC, Europe's spring change
      1730595600,    // 2024-11-03 01:00 UTC, US autumn change
      1712415600,    // 2024-04-06 15:00 UTC, Lord Howe's half-hour change
      63072000,      // 1972-01-01, Monrovia leaves -0:44:30 a week later
      1483228700,    // end of 2016 in a leap-second zone
      -2208988800,   // 1900
      -62167219200,  // year 0
  };
  // Each start gets 400 instants at one-second steps and 300 at each of the six other steps, 2200
  // in all. The steps around 3600 drift slowly against the hour, and 86399 reaches about 150 days
  // to either side.
  for (const std::int64_t start : starts) {
    for (const std::int64_t step : {1, 37, 600, 3599, 3600, 3601, 86399}) {
      const std::int64_t count = step == 1 ? 400 : 300;
      // The remainder keeps the sign of i, so instants before the start also get negative
      // milliseconds: i = -1 at step 1 gives (start - 1) * 1000 - 1, which falls in the second
      // before start - 1.
      for (std::int64_t i = -count / 2; i < count / 2; ++i) instants.push_back((start + i * step) * 1000 + i % 1000);
    }
  }
  // A walk back and forth, repeated seconds, negative milliseconds and the ends of the range.
  for (std::int64_t i = 0; i < 200; ++i) instants.push_back((1700000000 + (i % 7) * 5000 - (i % 3) * 86400) * 1000);
  // Both ends of the range appear with the instant just outside, whose time text is empty.
  for (const std::int64_t t : {-1500LL, -1LL, 0LL, 253402207200000LL, 253402207200001LL, -377705023201000LL,
                               -377705023201001LL, 253402207199999LL}) {
    instants.push_back(t);
  }
  std::vector<history::Row> rows;
  for (const std::int64_t t : instants) rows.push_back(display(1, "@", RowKind::Edit{}, 0, {}, "x", t));

  // "r1" and its separator fill the first 4 characters, and the author "@" marks where the time
  // stops. An empty time leaves the marker's blanks at position 4, so the result is empty too.
  const auto time_column = [](const std::string& line) { return line.substr(4, line.find("  @", 4) - 4); };
  // A failed ASSERT returns from this lambda alone, so the loop below still goes on to the next
  // zone. The local zone is obtained here, after the caller has set TZ.
  const auto check = [&](const char* zone_name, bool local) {
    const auto zone = local ? history::Zone::local() : history::Zone::utc();
    const auto lines = history::lines(rows, zone);
    ASSERT_EQ(lines.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // The lines come from one call over the whole run, the expected text from a separate call
      // per instant, so anything carried wrongly from one row to the next shows up.
      ASSERT_EQ(time_column(lines[i]), history::written_as(instants[i], zone, history::kLogPattern))
          << zone_name << " at " << instants[i];
    }
  };
  check("offset zero", false);
  for (const char* tz :
       {"UTC0", "Europe/Paris", "America/New_York", "Australia/Lord_Howe", "Africa/Monrovia", "Asia/Kolkata",
        "right/UTC", "right/Europe/London", "XXX3YYY,M3.2.0/2,M11.1.0/2", "No/Such_Zone"}) {
    Zone zone(tz);
    check(tz, true);
  }
}

TEST(HistoryWrittenAs, Instants) {
  struct Case {
    std::int64_t wall_time;
    const char* pattern;
    const char* expected;
  };
  // Milliseconds round down, not towards zero: -1500 is second -2, hence 23:59:58. Years are
  // padded to four digits, with the sign in front when negative. An escaped %%Y must stay the
  // literal text %Y. An empty result stands for an instant out of range as well as for an empty
  // pattern.
  const Case cases[] = {
      {0, "%Y-%m-%d %H:%M:%S", "1970-01-01 00:00:00"},
      {999, "%Y-%m-%d %H:%M:%S", "1970-01-01 00:00:00"},
      {-1, "%Y-%m-%d %H:%M:%S", "1969-12-31 23:59:59"},
      {-1000, "%Y-%m-%d %H:%M:%S", "1969-12-31 23:59:59"},
      {-1500, "%Y-%m-%d %H:%M:%S", "1969-12-31 23:59:58"},
      {-62135596800000, "%Y-%m-%d %H:%M:%S", "0001-01-01 00:00:00"},  // year 1: four digits
      {-62167219200000, "%Y-%m-%d %H:%M:%S", "0000-01-01 00:00:00"},
      {-62167219200001, "%Y-%m-%d %H:%M:%S", "-0001-12-31 23:59:59"},
      {-30610224000000, "%Y-%m-%d", "1000-01-01"},
      {-30610224000001, "%Y-%m-%d", "0999-12-31"},
      {253402207200000, "%Y-%m-%d %H:%M:%S", "9999-12-30 22:00:00"},  // the last instant
      {253402207200001, "%Y-%m-%d %H:%M:%S", ""},
      {-377705023201000, "%Y-%m-%d %H:%M:%S", "-9999-01-02 01:59:59"},  // the first instant
      {-377705023201001, "%Y-%m-%d %H:%M:%S", ""},
      {0, "%d/%m/%Y %%Y", "01/01/1970 %Y"},
      {0, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(history::written_as(c.wall_time, history::Zone::utc(), c.pattern), c.expected)
        << c.wall_time << " " << c.pattern;
  }
}

TEST(HistoryRows, FromManifestRows) {
  loomstave_store::Row undo;
  undo.rev = 3;
  undo.kind = RowKind::Undo{2};
  undo.wall_time = UINT64_MAX;  // 2^63 and above count as negative
  undo.author.name = "bo";
  undo.label = "undo";
  // Only the number of touched entries reaches the log row, so default entries are enough.
  undo.touched.resize(2);
  // The kind is left at its default, which must read as "edit".
  loomstave_store::Row edit;
  edit.rev = 2;
  edit.author.name = "ana";
  edit.label = "edit";
  loomstave_store::Tags tags;
  tags.add(2, "v1");

  const std::vector<loomstave_store::Row> source = {edit, undo};
  const auto rows = history::rows(source, tags);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].tags, std::vector<std::string>{"v1"});
  EXPECT_TRUE(rows[1].tags.empty());
  EXPECT_EQ(rows[1].written.wall_time, -1);
  EXPECT_EQ(rows[1].touched, 2u);
  EXPECT_EQ(rows[1].kind(), "undo of r2");
  EXPECT_EQ(rows[0].kind(), "edit");
  // Passing a temporary vector must give the same author; it and the returned rows both live until
  // the end of the statement.
  EXPECT_EQ(history::rows(std::vector<loomstave_store::Row>(source), tags)[1].written.author, "bo");
  // The row has no tags, but rev 2's "[v1]" keeps a 4-character column open, so 8 blanks precede
  // the label.
  EXPECT_EQ(history::lines(rows, history::Zone::utc())[1],
            "r3  1969-12-31 23:59:59  bo   undo of r2  2 names        undo");
}

}  // namespace
