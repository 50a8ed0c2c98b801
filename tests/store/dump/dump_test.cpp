/*
 * Checks the log listing and the verification of a container, from the manifest's bytes up to the
 * built program's output. Most tests lay out a container with ContainerBuilder, whose edits, tags
 * and undos reach the disk only through write(), and then list it from native storage. Two kinds
 * of failure are kept apart: a manifest that cannot be read as text is an error with no listing,
 * while a broken or unfinished row still gives the lines before it plus a report. Reports point at
 * the manifest by byte offset and length, so tests take the builder's offset just before adding
 * the faulty row.
 */
#include "store/dump/dump.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/storage/native.hpp"
#include "support/container_builder.hpp"
#include "support/run.hpp"

namespace {

namespace dump = loomstave_store::dump;
using loomstave_store::IoError;
using loomstave_store::Native;
using loomstave_test::Commit;
using loomstave_test::ContainerBuilder;
using loomstave_test::TempDir;

// Runs the log in a fixed zone so the time column is known.
class Dump : public ::testing::Test {
 protected:
  // tzset makes the C library take up the changed TZ; without UTC the expected time columns would
  // depend on the machine.
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  loomstave_store::IoResult<dump::Listing> log(const std::string& root) {
    Native storage(root);
    return dump::dump(storage);
  }
  TempDir dir;
};

TEST_F(Dump, MissingManifestIsNotFound) {
  const auto listed = log(dir.path());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), IoError::not_found());
  EXPECT_EQ(listed.error().display(), "entity not found");
}

TEST_F(Dump, ManifestThatIsNotUtf8) {
  struct Case {
    std::string bytes;
    std::string message;
  };
  // Indices count bytes from 0. In the third case the opening {"a":" takes bytes 0 to 5 and the
  // valid é bytes 6 and 7, so the fault is at 8; ED may not be followed by A0, so only one byte is
  // counted. In the second, E2 82 is a good start that x cuts short, hence 2 bytes. The last
  // simply runs out of text and is called incomplete.
  const std::vector<Case> cases = {
      {"ab\xff\n", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xe2\x82x\n", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"{\"a\":\"\xc3\xa9\xed\xa0\x80\"}\n", "invalid utf-8 sequence of 1 bytes from index 8"},
      {"abc\xe2\x82", "incomplete utf-8 byte sequence from index 3"},
  };
  for (const auto& c : cases) {
    loomstave_test::write_file(dir / "manifest.jsonl", c.bytes);
    const auto listed = log(dir.path());
    ASSERT_FALSE(listed) << c.message;
    EXPECT_EQ(listed.error().kind(), IoError::Kind::InvalidData);
    EXPECT_EQ(listed.error().display(), c.message);
  }
}

// Large manifests are checked a piece (1 MiB) at a time as they are read:
// characters cut by a piece boundary, and faults just past one, read as in
// one piece.
TEST_F(Dump, Utf8AcrossReadPieces) {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  struct Case {
    std::string bytes;
    std::string message;  // empty: the text reads (the rows themselves do not parse)
  };
  // With kPiece - 1 letters in front, C3 is the last byte of the first piece and its partner the
  // first of the next. With 2 * kPiece - 3, the three-byte character ends exactly on the boundary.
  // Faults must be given by their index in the whole text, such as 1048575 = 2^20 - 1, not within
  // the piece. The text with two bad bytes must name the first.
  const std::vector<Case> cases = {
      {std::string(kPiece - 1, 'a') + "\xc3\xa9\n", ""},
      {std::string(kPiece - 2, 'a') + "\xf0\x9f\x98\x80\n", ""},
      {std::string(2 * kPiece - 3, 'a') + "\xe2\x82\xac\n", ""},
      {std::string(kPiece - 1, 'a') + "\xc3\x28\n", "invalid utf-8 sequence of 1 bytes from index 1048575"},
      {std::string(kPiece - 2, 'a') + "\xf0\x9f\x98\x28\n", "invalid utf-8 sequence of 3 bytes from index 1048574"},
      {std::string(kPiece + 5, 'a') + "\xff\n", "invalid utf-8 sequence of 1 bytes from index 1048581"},
      {"\xff" + std::string(2 * kPiece, 'a') + "\xff\n", "invalid utf-8 sequence of 1 bytes from index 0"},
      {std::string(3 * kPiece - 1, 'a') + "\xe2\x82", "incomplete utf-8 byte sequence from index 3145727"},
  };
  for (const auto& c : cases) {
    loomstave_test::write_file(dir / "manifest.jsonl", c.bytes);
    const auto listed = log(dir.path());
    if (c.message.empty()) {
      ASSERT_TRUE(listed) << listed.error().display();
      // The text is valid UTF-8, so the read succeeds, and the row that does not parse shows up as
      // a report instead.
      EXPECT_TRUE(listed->report.has_value());
      continue;
    }
    ASSERT_FALSE(listed) << c.message;
    EXPECT_EQ(listed.error().kind(), IoError::Kind::InvalidData);
    EXPECT_EQ(listed.error().display(), c.message);
  }
}

TEST_F(Dump, EmptyManifestHasNoLinesAndNoReport) {
  loomstave_test::write_file(dir / "manifest.jsonl", "");
  const auto listed = log(dir.path());
  ASSERT_TRUE(listed);
  // An empty manifest is a valid, empty log, unlike a missing one, which is an error.
  EXPECT_TRUE(listed->lines.empty());
  EXPECT_FALSE(listed->report);
}

TEST_F(Dump, CleanLogWithTagsUndoAndRedo) {
  ContainerBuilder b(dir / "c.lsv");
  b.edit({.label = "add pin", .touched = {"pin p3"}});
  // Wall times are in milliseconds: 1709647710000 is 14:08:30 UTC on 2024-03-05, as the second
  // line shows.
  b.edit({.author = "bo", .label = "route power", .wall_time = 1709647710000,
          .touched = {"route r1", "pin p1", "pin p2"}, .spelling = loomstave_test::Spelling::Editor});
  // Rev 2's tags are added as wip, beta but listed as [beta wip]. The tag taken off rev 1 leaves
  // no trace, and tagging adds no line to the log.
  b.tag(2, "wip").tag(2, "beta").tag(1, "dropped").untag(1, "dropped");
  b.undo(2, {.label = "undo route power", .wall_time = 1709647742000});
  b.redo(3, {.label = "redo route power", .wall_time = 1709647743000, .crlf = true});
  b.write();
  const auto listed = log(b.root());
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_FALSE(listed->report);
  const std::vector<std::string> expected = {
      "r1  2024-03-05 14:07:09  ana  edit        1 name               add pin",
      "r2  2024-03-05 14:08:30  bo   edit        3 names  [beta wip]  route power",
      "r3  2024-03-05 14:09:02  ana  undo of r2  0 names              undo route power",
      "r4  2024-03-05 14:09:03  ana  redo of r3  0 names              redo route power",
  };
  EXPECT_EQ(listed->lines, expected);
}

// A bad link on line 3 of 5: the rows before it, and the fault over line 3.
TEST_F(Dump, BreakReportsTheFaultOverTheLine) {
  ContainerBuilder b(dir / "c.lsv");
  b.edit().edit();
  // Taken before the third edit, so it is the byte offset at which that row will start.
  const std::size_t offset = b.offset();
  // The given parent replaces the link to row 2's digest, which breaks the chain at row 3 while
  // the row itself stays well formed.
  b.edit({.parent = std::string(64, '0')}).edit().edit();
  b.write();
  const auto listed = log(b.root());
  ASSERT_TRUE(listed);
  // The listing stops at the first break; the two rows after it are not shown, even though they
  // were written.
  EXPECT_EQ(listed->lines.size(), 2u);
  ASSERT_TRUE(listed->report);
  const dump::Report& report = *listed->report;
  EXPECT_EQ(report.message, "the row links to " + std::string(64, '0') + ", but the row before it hashes to " +
                                b.digests()[1] + " \u2014 the manifest has been rewritten here");
  ASSERT_TRUE(report.span);
  EXPECT_EQ(*report.span, (dump::Span{offset, b.rows()[2].size(), "here"}));
  EXPECT_EQ(report.source, b.manifest());
  EXPECT_EQ(report.source_name, Native(b.root()).names("manifest.jsonl"));
}

// Four whole rows and an unfinished fifth: four lines, and the report over
// the fifth row to the end of the text.
TEST_F(Dump, UnfinishedFinalRow) {
  ContainerBuilder b(dir / "c.lsv");
  b.edit().edit().edit().edit();
  const std::size_t offset = b.offset();
  // An object cut off in the middle of a key, placed after the four whole rows.
  b.torn(R"({"author":{"id":null,"name":"ana"},"cam)");
  b.write();
  const auto listed = log(b.root());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->lines.size(), 4u);
  ASSERT_TRUE(listed->report);
  EXPECT_EQ(listed->report->message,
            "the manifest ends in a row that was never finished; the editor drops it on the next open");
  EXPECT_EQ(*listed->report->span, (dump::Span{offset, b.manifest().size() - offset, "here"}));
}

TEST(DumpPieces, EndedAndReport) {
  // The first row is bytes 0 to 2, the newline byte 3, and the second row starts at 4 with length
  // 3.
  const std::string text = "abc\ndef";
  EXPECT_FALSE(dump::ended("m", text, loomstave_store::Scan::Clean{}));
  const auto torn = dump::ended("m", text, loomstave_store::Scan::Torn{{2, 1, 4, 3}});
  ASSERT_TRUE(torn);
  EXPECT_EQ(*torn, (dump::Report{std::string(dump::kUnfinishedRow), dump::Span{4, 3, "here"}, "m", text}));
  // Misnumbered holds the rev the row claims, then the last one the manifest reaches.
  const loomstave_store::BreakReport broke{loomstave_store::Fault{loomstave_store::Fault::Misnumbered{3, 2}},
                                           {1, 1, 0, 3}};
  const auto at_break = dump::ended("m", text, loomstave_store::Scan::Break{broke});
  ASSERT_TRUE(at_break);
  // The fault's text alone, without "line 1, column 1: ".
  EXPECT_EQ(at_break->message, "the row claims rev 3, but the manifest reaches 2");
  EXPECT_EQ(*at_break->span, (dump::Span{0, 3, "here"}));
  EXPECT_EQ(dump::report("n", "t", 0, 1, "msg"), (dump::Report{"msg", dump::Span{0, 1, "here"}, "n", "t"}));

  EXPECT_EQ(dump::line_count(""), 0u);
  // A final newline closes its line and does not begin another, while a last line without one
  // still counts.
  EXPECT_EQ(dump::line_count("a\n"), 1u);
  EXPECT_EQ(dump::line_count("a\nb"), 2u);
  EXPECT_EQ(dump::line_count("\n\n"), 2u);
}

// End to end: the built program prints the lines on standard output, the
// report on standard error, and exits 1 only when there is a report.
TEST_F(Dump, LogCommandStreamsAndStatus) {
  ContainerBuilder b(dir / "c.lsv");
  b.edit({.label = "one"}).edit({.label = "two"});
  b.write();
  loomstave_test::RunOptions options;
  // The program runs as a separate process, so its zone is set here to match the UTC times
  // expected below.
  options.env = {{"TZ", "UTC0"}, {"LOOMSTAVE_REPORT", "plain"}, {"NO_COLOR", "1"}};
  auto clean = loomstave_test::loomstave({"log", b.root()}, options);
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_EQ(clean.out,
            "r1  2024-03-05 14:07:09  ana  edit  0 names  one\n"
            "r2  2024-03-05 14:07:09  ana  edit  0 names  two\n");
  EXPECT_EQ(clean.err, "");

  // The same builder is extended and written again, so the two whole rows are unchanged and the
  // first run's output can serve as the expectation.
  b.torn("{");
  b.write();
  auto torn = loomstave_test::loomstave({"log", b.root()}, options);
  EXPECT_EQ(torn.status, 1);
  // The fault does not disturb standard output: whole rows are still printed there, and the report
  // goes only to standard error.
  EXPECT_EQ(torn.out, clean.out);
  EXPECT_NE(torn.err.find("the manifest ends in a row that was never finished"), std::string::npos) << torn.err;
}

// The fixture builder's containers are what the store accepts: gzip rev
// files whose stamps match, artwork under assets/, a document placing it.
TEST_F(Dump, BuilderContainersVerify) {
  ContainerBuilder b(dir / "c.lsv");
  // Only the leading PNG signature is real; the rest is plain text, since nothing here decodes the
  // picture.
  const std::string png = "\x89PNG\r\n\x1a\n not really";
  const std::string hash = b.asset(png, loomstave_test::ArtFormat::Png);
  b.edit({.touched = {"asset " + hash}},
         R"({"version":3,"images":{"i1":{"asset":")" + hash + R"("}}})");
  b.edit().undo(2).tag(3, "t");
  b.write();
  EXPECT_EQ(loomstave_test::read_file(b.root() + "/assets/" + hash + ".png"), png);
  // The row's hash is the BLAKE3 digest of the rev file as stored, compressed. Adding 8 skips the
  // characters of "hash":" to reach the 64 hex digits.
  EXPECT_EQ(ContainerBuilder::blake3_hex(loomstave_test::read_file(b.root() + "/revs/000003.json.gz")),
            b.rows()[2].substr(b.rows()[2].find("\"hash\":\"") + 8, 64));
  const auto verified = dump::verify(Native(b.root()));
  ASSERT_TRUE(verified) << verified.error().display();
  EXPECT_FALSE(verified->report) << verified->report->message;
  // Two edits and an undo make three revs.
  ASSERT_EQ(verified->lines.size(), 3u);
  EXPECT_EQ(verified->lines[1], "head " + b.digests().back());

  // zstd rev files are what the zstd tool reads back.
  b.rev_file(9, "{\"version\":3}", loomstave_test::Packing::Zstd);
  loomstave_test::RunOptions options;
  // Needs the zstd command-line tool on the machine running the tests.
  auto unpacked = loomstave_test::run({"zstd", "-dc", b.root() + "/revs/000009.json.zst"}, options);
  EXPECT_EQ(unpacked.out, "{\"version\":3}");
}

}  // namespace
