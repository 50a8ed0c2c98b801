/*
 * Builds manifest texts row by row, walks them, and checks the verified rows, the digests that
 * chain them and the way the walk ends. The builder supplies the digest expected for each row, and
 * some tests compute one again with b3sum as a second witness. A scan ends Clean, Torn or with a
 * Break; Walker takes the same text in pieces and is held to the result of the scan. The rows of a
 * clean scan are then folded by history() into revs, tags, trail and head. A walk stops at the
 * first check that fails, so the expected texts depend on the order of the checks.
 */
#include "store/manifest/manifest.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/container_builder.hpp"
#include "support/run.hpp"

namespace {

using loomstave_store::Fault;
using loomstave_store::Located;
using loomstave_store::Scan;
using loomstave_test::Commit;
using loomstave_test::ContainerBuilder;
using loomstave_test::Spelling;

using loomstave_test::b3sum;

// Gives the break a scan ended on. On any other end it records a failure and returns an empty
// static one, so the reference stays valid; otherwise it points into the scan, which must outlive
// it.
const Scan::Break& broken(const Scan& scan) {
  static const Scan::Break none{};
  const auto* b = std::get_if<Scan::Break>(&scan.end);
  EXPECT_NE(b, nullptr) << "the walk did not break";
  return b ? *b : none;
}

TEST(Scan, EmptyTextIsClean) {
  const Scan scan = loomstave_store::scan("");
  EXPECT_TRUE(scan.verified.empty());
  EXPECT_TRUE(std::holds_alternative<Scan::Clean>(scan.end));
  const auto history = loomstave_store::manifest::history(std::vector<loomstave_store::Verified>{});
  EXPECT_EQ(history.head, loomstave_store::genesis());
  // With no rows the head is a fixed starting digest, the hash of this string. The first row of a
  // manifest has to name it as its parent.
  EXPECT_EQ(history.head.display(), b3sum("loomstave.manifest.v1"));
}

TEST(Scan, OneRowAndTheSameRowUnfinished) {
  ContainerBuilder b;
  b.edit({.label = "add pin", .touched = {"pin p3"}});
  const std::string line = b.rows()[0];

  const Scan whole = loomstave_store::scan(b.manifest());
  ASSERT_TRUE(std::holds_alternative<Scan::Clean>(whole.end));
  ASSERT_EQ(whole.verified.size(), 1u);
  // The span is line, column, byte offset and length; the length leaves out the line feed that
  // ends the row.
  EXPECT_EQ(whole.verified[0].at, (Located{1, 1, 0, line.size()}));
  EXPECT_EQ(whole.verified[0].row.rev, 1u);
  // The digest as written of a canonical line is BLAKE3 of its bytes.
  EXPECT_EQ(whole.verified[0].digest.display(), b3sum(line));
  EXPECT_EQ(whole.verified[0].digest.display(), b.digests()[0]);

  // The same bytes without their line feed. The row would parse, but only the line feed makes it
  // whole, so it is reported as torn and not counted as verified.
  const Scan torn = loomstave_store::scan(line);
  EXPECT_TRUE(torn.verified.empty());
  const auto* t = std::get_if<Scan::Torn>(&torn.end);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->at, (Located{1, 1, 0, line.size()}));
}

TEST(Scan, TornAfterWholeRowsIsNotRead) {
  ContainerBuilder b;
  b.edit().edit();
  // Taken before the torn text is added, so it is the offset at which the third line starts.
  const std::size_t at = b.offset();
  // Text that could not parse shows that the tail is not read at all: it ends as Torn and not as a
  // Break. Its span runs to the last byte, the carriage return included.
  b.torn("not json at all \r");
  const Scan scan = loomstave_store::scan(b.manifest());
  EXPECT_EQ(scan.verified.size(), 2u);
  const auto* t = std::get_if<Scan::Torn>(&scan.end);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->at, (Located{3, 1, at, b.manifest().size() - at}));
}

// Other spellings of the same row keep the chain: the digest covers what the
// line says, not how it is spaced or ordered; unknown members count.
TEST(Scan, EditorSpellingsKeepTheChain) {
  ContainerBuilder b;
  b.edit({.author = "zo\u00eb", .spelling = Spelling::Editor});
  b.edit({.label = "crlf", .crlf = true});
  b.edit({.label = "noted", .extra = {{"note", "\"kept in the digest\""}}});
  b.edit({.label = "both",
          .touched = {"document", "block b2"},
          .spelling = Spelling::Editor,
          .crlf = true,
          .extra = {{"zzz", "[1,{\"a\":null}]"}}});
  b.tag(2, "v1", {.spelling = Spelling::Editor});
  // 0.1 has no exact float, so a digest computed from the parsed value would be taken over a
  // different number than the one written in the line.
  b.edit({.zoom = "0.1"});  // the row's float is 0.1f; the line says 0.1
  const Scan scan = loomstave_store::scan(b.manifest());
  ASSERT_TRUE(std::holds_alternative<Scan::Clean>(scan.end)) << broken(scan).report.display();
  // Checked before the loop, which indexes both lists with the same position.
  ASSERT_EQ(scan.verified.size(), b.digests().size());
  for (std::size_t i = 0; i < scan.verified.size(); ++i) {
    EXPECT_EQ(scan.verified[i].digest.display(), b.digests()[i]) << "row " << i + 1;
  }
  // A CRLF line's span excludes only the line feed.
  EXPECT_EQ(scan.verified[1].at.length, b.rows()[1].size() + 1);
  // An independent check of the noted row: BLAKE3 of its canonical members.
  EXPECT_EQ(scan.verified[2].digest.display(), b3sum(b.rows()[2]));
}

struct BreakCase {
  const char* name;
  std::function<void(ContainerBuilder&)> build;  // the rows before, then the breaking line
  // Counted from 1, and also one more than the number of rows verified before the break.
  std::size_t line;
  // May hold {d1} and {g}, filled in by the loop below, because the first row's digest is not
  // known until the case has been built.
  std::string message;  // the fault's display text
  // Stays 1 unless the parser points further into the line. For a blank line the parser says
  // column 0, yet the report still gives column 1.
  std::size_t column = 1;
};

// Each fault with its exact text, line and span; the checks run in order:
// parse, link, held target, rev number.
TEST(Scan, BreaksWithTheFirstFailingCheck) {
  const std::string g = ContainerBuilder::genesis_hex();
  const std::string other(64, 'a');
  // For a commit, "reaches" gives the rev the row had to claim: after one edit that is 2. For a
  // tag it gives the highest rev so far: after four edits that is 4, which rules out both 0 and 5.
  const std::vector<BreakCase> cases = {
      {"blank line", [](ContainerBuilder& b) { b.edit().line(""); }, 2,
       "the row does not parse: EOF while parsing a value at line 1 column 0"},
      {"first parent not genesis", [&](ContainerBuilder& b) { b.edit({.parent = other}); }, 1,
       "the row links to " + other + ", but the row before it hashes to " + g +
           " \u2014 the manifest has been rewritten here"},
      {"rev skips ahead", [](ContainerBuilder& b) { b.edit().edit({.rev = 3}); }, 2,
       "the row claims rev 3, but the manifest reaches 2"},
      {"tag of rev 0", [](ContainerBuilder& b) { b.edit().edit().edit().edit().tag(0, "t"); }, 5,
       "the row claims rev 0, but the manifest reaches 4"},
      {"tag past the highest rev", [](ContainerBuilder& b) { b.edit().edit().edit().edit().untag(5, "t"); }, 5,
       "the row claims rev 5, but the manifest reaches 4"},
      {"undo of a rev not yet made, before the rev check",
       [](ContainerBuilder& b) {
         // After six edits both the target 7 and the claimed rev 9 are wrong, for the next rev is
         // 7. The fault names the target, so that check has to run before the one on the number.
         for (int i = 0; i < 6; ++i) b.edit();
         b.undo(7, {.rev = 9});
       },
       7, "the row steps rev 7, which no row before it holds"},
      {"redo of a rev not yet made", [](ContainerBuilder& b) { b.edit().redo(2); }, 2,
       "the row steps rev 2, which no row before it holds"},
      {"undo in range but misnumbered", [](ContainerBuilder& b) { b.edit().edit().undo(2, {.rev = 2}); }, 3,
       "the row claims rev 2, but the manifest reaches 3"},
      {"a bad link wins over a bad rev", [&](ContainerBuilder& b) { b.edit().edit({.rev = 7, .parent = other}); }, 2,
       "the row links to " + other + ", but the row before it hashes to {d1}" +
           " \u2014 the manifest has been rewritten here"},
      {"a row after a verbatim copy of the first links to the copy's parent",
       [](ContainerBuilder& b) {
         // The copied line is sound in itself, but it still names the starting digest as its
         // parent, while the row now before it hashes to {d1}.
         b.edit();
         b.line(b.rows()[0]);
       },
       2, "the row links to {g}, but the row before it hashes to {d1} \u2014 the manifest has been rewritten here"},
      {"syntax error part-way", [](ContainerBuilder& b) { b.edit().line(R"({"rev":2,"kind":"edit" "x"})"); }, 2,
       "the row does not parse: expected `,` or `}` at line 1 column 24", 24},
      {"missing member", [](ContainerBuilder& b) { b.line(R"({"rev":1})"); }, 1,
       "the row does not parse: missing field `kind` at line 1 column 9", 9},
      {"tags do not move the rev count",
       [](ContainerBuilder& b) { b.edit().tag(1, "a").untag(1, "a").edit({.rev = 3}); }, 4,
       "the row claims rev 3, but the manifest reaches 2"},
  };
  for (const auto& c : cases) {
    ContainerBuilder b;
    c.build(b);
    // Finds where the breaking line starts, so it must run before another row is added. The text
    // ends in a line feed, so the search begins one byte before it and stops at the end of the
    // previous line; if there is none, the line starts at 0.
    const std::size_t offset = b.manifest().rfind('\n', b.manifest().size() - 2) == std::string::npos
                                   ? 0
                                   : b.manifest().rfind('\n', b.manifest().size() - 2) + 1;
    const std::string d1 = b.digests().empty() ? g : b.digests()[0];
    // Later good-looking rows are never read.
    b.chain_to(b.head()).edit();
    const Scan scan = loomstave_store::scan(b.manifest());
    const auto& report = broken(scan).report;
    std::string expected = c.message;
    // Replaces the first occurrence of each placeholder, which is enough as no message uses one
    // twice.
    for (auto [key, value] : {std::pair<std::string, std::string>{"{d1}", d1}, {"{g}", g}}) {
      if (auto at = expected.find(key); at != std::string::npos) expected.replace(at, key.size(), value);
    }
    EXPECT_EQ(report.fault.display(), expected) << c.name;
    EXPECT_EQ(report.at.line, c.line) << c.name;
    EXPECT_EQ(report.at.column, c.column) << c.name;
    EXPECT_EQ(report.at.offset, offset) << c.name;
    const std::size_t end = b.manifest().find('\n', offset);
    EXPECT_EQ(report.at.length, end - offset) << c.name;
    EXPECT_EQ(scan.verified.size(), c.line - 1) << c.name;
    EXPECT_EQ(report.display(),
              "line " + std::to_string(c.line) + ", column " + std::to_string(c.column) + ": " + expected)
        << c.name;
  }
}

TEST(Scan, UnparsedColumnIsTheReadersColumn) {
  ContainerBuilder b;
  b.line(R"({"rev": 1, "kind": "edit", "wall_time": -5})");
  const Scan scan = loomstave_store::scan(b.manifest());
  const auto& report = broken(scan).report;
  const auto& unparsed = std::get<Fault::Unparsed>(report.fault.problem);
  // The position inside the line comes from the JSON reader and must reach the report unchanged.
  EXPECT_EQ(report.at.column, unparsed.error.column);
  // The reader is given one row at a time, so its line is 1 wherever the row stands; the row's
  // place in the manifest is in report.at.line.
  EXPECT_EQ(unparsed.error.line, 1u);
  const std::string suffix = " at line 1 column " + std::to_string(unparsed.error.column);
  EXPECT_TRUE(report.fault.display().ends_with(suffix)) << report.fault.display();
}

// The walk fed a piece at a time (each the next whole lines, the last with
// whatever follows its last line feed) is the walk of the whole text: the
// same rows at the same places, the same end.
TEST(Walker, PiecesOfWholeLinesWalkAsTheWholeText) {
  ContainerBuilder clean;
  // Five rows but four revs, since the tag makes none. The torn text therefore begins a rev 5, and
  // the broken one claims 9 where 5 is due.
  clean.edit().edit({.spelling = Spelling::Editor}).tag(2, "v1").undo(2).edit();
  ContainerBuilder torn = clean;
  torn.torn(R"({"rev":5)");
  ContainerBuilder broke = clean;
  broke.edit({.rev = 9}).edit();
  for (const ContainerBuilder* b : {&clean, &torn, &broke}) {
    const std::string& text = b->manifest();
    const Scan whole = loomstave_store::scan(text);
    // Split after every k-th line feed.
    for (std::size_t k = 1; k <= 3; ++k) {
      std::vector<loomstave_store::Verified> rows;
      loomstave_store::Walker walker([&](loomstave_store::Verified&& v) { rows.push_back(std::move(v)); });
      std::size_t from = 0;
      std::size_t feeds = 0;
      for (std::size_t at = 0; at < text.size(); ++at) {
        // The count goes up only at a line feed, because the first test short-circuits. With k = 2
        // the five clean lines are fed as two, two and one.
        if (text[at] != '\n' || ++feeds % k != 0) continue;
        // On a refusal the loop stops with from still at the start of the refused piece.
        if (!walker.feed(std::string_view(text).substr(from, at + 1 - from))) break;
        from = at + 1;
      }
      // Feeds what is left: nothing for a clean text cut at its end, the unfinished line of a torn
      // one, or the refused piece again after a break. The row counts below show that a broken
      // walk takes in nothing more.
      if (from <= text.size()) walker.feed(std::string_view(text).substr(from));
      // Has to come after the last piece, since only then is it known that no line feed will
      // follow an unfinished line.
      const Scan::End end = walker.finish();
      EXPECT_EQ(end, whole.end) << text;
      ASSERT_EQ(rows.size(), whole.verified.size()) << text;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].at, whole.verified[i].at);
        EXPECT_EQ(rows[i].digest, whole.verified[i].digest);
      }
      // The breaking line is counted although it gives no row, so the broken text gives 5 + 1 = 6;
      // an unfinished line is not counted.
      EXPECT_EQ(walker.lines(), whole.verified.size() + (std::holds_alternative<Scan::Break>(end) ? 1 : 0));
      if (!rows.empty()) EXPECT_EQ(walker.head(), rows.back().digest);
    }
  }
}

TEST(History, FoldsRowsTrailTagsAndHead) {
  ContainerBuilder b;
  // Seven rows of which three make a rev: two edits and the undo, which becomes r3. The tag is put
  // on with blanks and taken off without them, so both have to be trimmed to match.
  b.edit().edit().tag(2, "v1").undo(2).tag(3, " wip ").untag(3, "wip").tag(1, "first");
  Scan scan = loomstave_store::scan(b.manifest());
  ASSERT_TRUE(std::holds_alternative<Scan::Clean>(scan.end));
  const auto h = loomstave_store::manifest::history(std::move(scan.verified));
  ASSERT_EQ(h.rows.size(), 3u);
  EXPECT_EQ(h.rows[0].rev, 1u);
  EXPECT_EQ(h.rows[1].rev, 2u);
  EXPECT_EQ(h.rows[2].rev, 3u);
  EXPECT_EQ(h.rows[2].kind, loomstave_store::RowKind(loomstave_store::RowKind::Undo{2}));
  // Rev 3 has no entry left: taking off its last tag removes the rev from the map instead of
  // leaving an empty set.
  EXPECT_EQ(h.tags.map(), (loomstave_store::Tags::Map{{1, {"first"}}, {2, {"v1"}}}));
  EXPECT_EQ(h.head.display(), b.digests().back());  // the last row of any kind
  // r3 undid r2, so r1 is visible again, even though the newest rev is 3.
  EXPECT_EQ(h.trail.current(), 1u);
  ASSERT_EQ(h.trail.undone().size(), 1u);
  // The entry holds the undo's own rev, 3, and the rev it took back, 2.
  EXPECT_EQ(h.trail.undone()[0], (loomstave_doc::Trail::Entry{3, 2}));
}

// The number in the row is carried over unchanged as the step's target. An edit has no target, so
// only its step is checked.
TEST(History, TrailStepsFromRowKinds) {
  using loomstave_doc::Step;
  using loomstave_store::RowKind;
  EXPECT_EQ(loomstave_store::trail_step(RowKind::Edit{}).step, Step::Edit);
  const auto undo = loomstave_store::trail_step(RowKind::Undo{4});
  EXPECT_EQ(undo.step, Step::Undo);
  EXPECT_EQ(undo.of, 4u);
  const auto redo = loomstave_store::trail_step(RowKind::Redo{5});
  EXPECT_EQ(redo.step, Step::Redo);
  EXPECT_EQ(redo.of, 5u);
}

}  // namespace
