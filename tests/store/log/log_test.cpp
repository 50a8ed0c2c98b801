#include "store/log/log.hpp"
#include "store/verify/verify.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "store/manifest/history.hpp"
#include "store/manifest/manifest.hpp"

#include "store/storage/native.hpp"
#include "support/backends.hpp"
#include "support/container_builder.hpp"
#include "support/run.hpp"

namespace {

namespace dump = loomstave_store::dump;
using loomstave_store::IoError;
using loomstave_store::Native;
using loomstave_test::Commit;
using loomstave_test::ContainerBuilder;
using loomstave_test::TempDir;

// A sink that keeps the log's lines.
dump::LogSink into_lines(std::vector<std::string>& lines) {
  dump::LogSink sink;
  sink.write = [&lines](std::string_view block) {
    while (!block.empty()) {
      const std::size_t end = block.find('\n');
      lines.emplace_back(block.substr(0, end));
      block.remove_prefix(end + 1);
    }
  };
  return sink;
}

// Runs the log in a fixed zone so the time column is known.
class Dump : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  // The listing of dump(); the streaming log, which reads the manifest a
  // chunk at a time while the rows are read, must give the same lines,
  // report or error on one thread and on several, with its own chunk size
  // and a small one.
  loomstave_store::IoResult<dump::Listing> log(const std::string& root, bool disk_only = false) {
    loomstave_store::AnyStorage disk(Native{root});
    auto listed = dump::dump(disk);
    for (const auto backend : {loomstave_test::Backend::Disk, loomstave_test::Backend::Memory})
      if (backend == loomstave_test::Backend::Disk || !disk_only)
        for (const std::size_t threads : {std::size_t{1}, std::size_t{3}}) {
          for (const std::size_t chunk : {dump::kLogChunk, std::size_t{700}}) {
            std::vector<std::string> lines;
            const dump::LogSink sink = into_lines(lines);
            const loomstave_test::Over over(backend, root);
            auto storage = over.storage();
            const auto written =
                dump::write_log(storage, sink, {threads, loomstave_store::history::Zone::utc(), chunk});
            const std::string where = std::string(loomstave_test::backend_name(backend)) + ", threads " +
                                      std::to_string(threads) + ", chunk " + std::to_string(chunk);
            EXPECT_EQ(written.has_value(), listed.has_value()) << where;
            if (!written || !listed) {
              if (!written && !listed) {
                EXPECT_EQ(written.error().display(), listed.error().display()) << where;
              }
              EXPECT_TRUE(lines.empty()) << where;
              continue;
            }
            EXPECT_EQ(lines, listed->lines) << where;
            EXPECT_EQ(*written, listed->report) << where;
          }
        }
    return listed;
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
      EXPECT_TRUE(listed->report.has_value());
      continue;
    }
    ASSERT_FALSE(listed) << c.message;
    EXPECT_EQ(listed.error().kind(), IoError::Kind::InvalidData);
    EXPECT_EQ(listed.error().display(), c.message);
  }
}

// The streaming log takes a walk that ends clean as proof that the text is
// UTF-8 (every byte of every line went through a reader that accepts only
// UTF-8): a bad sequence anywhere in a row that is otherwise sound, in either
// spelling, must end the walk, and the text is then read again and refused.
TEST_F(Dump, BadUtf8AnywhereInASoundRowIsRefused) {
  const std::vector<std::pair<std::string, Commit>> rows = {
      {"label", {.label = "a\xff"}},
      {"overlong author", {.author = "\xc0\xaf"}},
      {"surrogate in a key", {.extra = {{"n\xed\xa0\x80", "1"}}}},
      {"lone continuation in a value", {.extra = {{"note", "\"\x80\""}}}},
      {"cut sequence in a scope name", {.scope_names = {"b\xe2\x82"}}},
  };
  for (const auto spelling : {loomstave_test::Spelling::Canonical, loomstave_test::Spelling::Editor}) {
    for (auto [name, commit] : rows) {
      commit.spelling = spelling;
      ContainerBuilder b;
      b.edit().edit();
      b.edit(commit);
      loomstave_test::write_file(dir / "manifest.jsonl", b.manifest());
      const auto listed = log(dir.path());
      ASSERT_FALSE(listed) << name;
      EXPECT_EQ(listed.error().kind(), IoError::Kind::InvalidData) << name;
    }
  }
  // Past the end of the row's object.
  ContainerBuilder b;
  b.edit().edit();
  std::string text = b.manifest();
  text.insert(text.size() - 1, " \xff");
  loomstave_test::write_file(dir / "manifest.jsonl", text);
  const auto listed = log(dir.path());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), IoError::Kind::InvalidData);
}

// A manifest that reports no size (as files under /proc do) is read to its
// end.
TEST_F(Dump, ManifestThatReportsNoSize) {
  std::filesystem::create_symlink("/proc/version", dir / "manifest.jsonl");
  const auto listed = log(dir.path(), true);
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_TRUE(listed->report);
  EXPECT_EQ(listed->report->message, "the row does not parse: expected value at line 1 column 1");
}

TEST_F(Dump, EmptyManifestHasNoLinesAndNoReport) {
  loomstave_test::write_file(dir / "manifest.jsonl", "");
  const auto listed = log(dir.path());
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->lines.empty());
  EXPECT_FALSE(listed->report);
}

TEST_F(Dump, CleanLogWithTagsUndoAndRedo) {
  ContainerBuilder b(dir / "c.lsv");
  b.edit({.label = "add pin", .touched = {"pin p3"}});
  b.edit({.author = "bo",
          .label = "route power",
          .wall_time = 1709647710000,
          .touched = {"route r1", "pin p1", "pin p2"},
          .spelling = loomstave_test::Spelling::Editor});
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
  const std::size_t offset = b.offset();
  b.edit({.parent = std::string(64, '0')}).edit().edit();
  b.write();
  const auto listed = log(b.root());
  ASSERT_TRUE(listed);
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
  const std::string text = "abc\ndef";
  EXPECT_FALSE(dump::ended("m", text, loomstave_store::Scan::Clean{}));
  const auto torn = dump::ended("m", text, loomstave_store::Scan::Torn{{2, 1, 4, 3}});
  ASSERT_TRUE(torn);
  EXPECT_EQ(*torn, (dump::Report{std::string(dump::kUnfinishedRow), dump::Span{4, 3, "here"}, "m", text}));
  const loomstave_store::BreakReport broke{loomstave_store::Fault{loomstave_store::Fault::Misnumbered{3, 2}},
                                           {1, 1, 0, 3}};
  const auto at_break = dump::ended("m", text, loomstave_store::Scan::Break{broke});
  ASSERT_TRUE(at_break);
  // The fault's text alone, without "line 1, column 1: ".
  EXPECT_EQ(at_break->message, "the row claims rev 3, but the manifest reaches 2");
  EXPECT_EQ(*at_break->span, (dump::Span{0, 3, "here"}));
  EXPECT_EQ(dump::report("n", "t", 0, 1, "msg"), (dump::Report{"msg", dump::Span{0, 1, "here"}, "n", "t"}));

  EXPECT_EQ(dump::line_count(""), 0u);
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
  options.env = {{"TZ", "UTC0"}, {"LOOMSTAVE_REPORT", "plain"}, {"NO_COLOR", "1"}};
  auto clean = loomstave_test::loomstave({"log", b.root()}, options);
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_EQ(clean.out,
            "r1  2024-03-05 14:07:09  ana  edit  0 names  one\n"
            "r2  2024-03-05 14:07:09  ana  edit  0 names  two\n");
  EXPECT_EQ(clean.err, "");

  b.torn("{");
  b.write();
  auto torn = loomstave_test::loomstave({"log", b.root()}, options);
  EXPECT_EQ(torn.status, 1);
  EXPECT_EQ(torn.out, clean.out);
  EXPECT_NE(torn.err.find("the manifest ends in a row that was never finished"), std::string::npos) << torn.err;
}

// The fixture builder's containers are what the store accepts: gzip rev
// files whose stamps match, artwork under assets/, a document placing it.
TEST_F(Dump, BuilderContainersVerify) {
  ContainerBuilder b(dir / "c.lsv");
  const std::string png = "\x89PNG\r\n\x1a\n not really";
  const std::string hash = b.asset(png, loomstave_test::ArtFormat::Png);
  b.edit({.touched = {"asset " + hash}}, R"({"version":3,"images":{"i1":{"asset":")" + hash + R"("}}})");
  b.edit().undo(2).tag(3, "t");
  b.write();
  EXPECT_EQ(loomstave_test::read_file(b.root() + "/assets/" + hash + ".png"), png);
  EXPECT_EQ(ContainerBuilder::blake3_hex(loomstave_test::read_file(b.root() + "/revs/000003.json.gz")),
            b.rows()[2].substr(b.rows()[2].find("\"hash\":\"") + 8, 64));
  const auto verified = dump::verify(loomstave_store::AnyStorage(Native(b.root())));
  ASSERT_TRUE(verified) << verified.error().display();
  EXPECT_FALSE(verified->report) << verified->report->message;
  ASSERT_EQ(verified->lines.size(), 3u);
  EXPECT_EQ(verified->lines[1], "head " + b.digests().back());

  // zstd rev files are what the zstd tool reads back.
  b.rev_file(9, "{\"version\":3}", loomstave_test::Packing::Zstd);
  loomstave_test::RunOptions options;
  auto unpacked = loomstave_test::run({"zstd", "-dc", b.root() + "/revs/000009.json.zst"}, options);
  EXPECT_EQ(unpacked.out, "{\"version\":3}");
}

// The manifests of the log's cases: sound ones and each way a walk ends, a
// few rows each, so that chunk edges can be tried at every byte.
struct LogCase {
  std::string name;
  std::string text;
};

std::vector<LogCase> log_cases() {
  using loomstave_test::Spelling;
  std::vector<LogCase> cases;
  const auto add = [&](std::string name, const std::function<void(ContainerBuilder&)>& make) {
    ContainerBuilder b;
    make(b);
    cases.push_back({std::move(name), b.manifest()});
  };
  const auto sound = [](ContainerBuilder& b) {
    b.edit({.author = "Jos\u00e9 \u00c1lvarez", .label = "move pins", .touched = {"pin p1"}})
        .edit({.author = "zo\u00eb", .label = "relabel \u00e9", .spelling = Spelling::Editor})
        .undo(2, {.label = "undo", .crlf = true})
        .redo(3, {.author = "bo", .extra = {{"note", "\"x\""}}})
        .tag(1, "v1")
        .tag(4, "\u00e9t\u00e9")
        .tag(1, "alpha")
        .untag(1, "v1")
        .edit({.wall_time = 1, .touched = {"pin p1", "pin p2", "route r1"}})
        .edit({.author = "ctl\x01", .label = "tab\there"});
  };
  add("empty", [](ContainerBuilder&) {});
  add("sound", sound);
  add("torn", [&](ContainerBuilder& b) { sound(b), b.torn("{\"rev\":7"); });
  add("torn alone", [](ContainerBuilder& b) { b.torn("{"); });
  add("unparsed first", [](ContainerBuilder& b) { b.line("{not json").edit(); });
  add("unparsed", [&](ContainerBuilder& b) { sound(b), b.line("{\"rev\":7,").edit(); });
  add("rewritten", [&](ContainerBuilder& b) { b.edit().edit().chain_to(std::string(64, 'a')).edit().edit(); });
  add("misnumbered", [](ContainerBuilder& b) { b.edit().edit().edit({.rev = 9}).edit(); });
  add("tag misnumbered", [](ContainerBuilder& b) { b.edit().tag(5, "x").edit(); });
  add("unheld", [](ContainerBuilder& b) { b.edit().edit().undo(7).edit(); });
  add("two faults", [&](ContainerBuilder& b) {
    sound(b);
    b.edit({.rev = 40}).line("{").torn("{");
  });
  return cases;
}

// The log as the one-line-at-a-time walk and the fold give it: the oracle
// for the chunked engine.
dump::Listing walked_log(const std::string& text) {
  namespace history = loomstave_store::history;
  loomstave_store::Scan scanned = loomstave_store::scan(text);
  loomstave_store::History folded = loomstave_store::manifest::history(std::move(scanned.verified));
  dump::Listing listing;
  listing.lines = history::lines(history::rows(std::move(folded.rows), folded.tags));
  listing.report = dump::ended("m", text, scanned.end);
  return listing;
}

// Read in chunks on several threads, the log is the walk's: the same lines
// and the same report, wherever the chunk edges fall (on a line feed, just
// before or after one, inside a torn row or a broken line).
TEST_F(Dump, ChunkedLogIsTheWalksForEveryChunkEdge) {
  for (const LogCase& c : log_cases()) {
    const dump::Listing expected = walked_log(c.text);
    for (std::size_t chunk = 1; chunk <= c.text.size() + 1; chunk += chunk < 160 ? 1 : 29) {
      // Where the edges fall is the same on any number of threads; a few
      // sizes are enough to see the threads hand their chunks back in order.
      for (const std::size_t threads : {std::size_t{1}, std::size_t{3}}) {
        if (threads > 1 && chunk % 7 != 0) continue;
        const dump::Listing got =
            *dump::log_listing("m", c.text, {threads, loomstave_store::history::Zone::local(), chunk});
        ASSERT_EQ(got.lines, expected.lines) << c.name << ", chunk " << chunk << ", threads " << threads;
        ASSERT_EQ(got.report, expected.report) << c.name << ", chunk " << chunk << ", threads " << threads;
      }
    }
    EXPECT_EQ(dump::log_listing("m", c.text, {8, loomstave_store::history::Zone::local()})->lines, expected.lines)
        << c.name;
  }
}

// The same through a container's manifest, streamed through chunk buffers
// while the rows are read: the edges are found as the blocks arrive, and a
// walk that ends in a report is read again whole.
TEST_F(Dump, StreamedLogIsTheWalksForEveryChunkEdge) {
  for (const LogCase& c : log_cases()) {
    loomstave_test::write_file(dir / "manifest.jsonl", c.text);
    dump::Listing expected = walked_log(c.text);
    if (expected.report) expected.report->source_name = dir / "manifest.jsonl";
    for (std::size_t chunk = 1; chunk <= c.text.size() + 1; chunk += chunk < 40 ? 1 : 13) {
      for (const std::size_t threads : {std::size_t{1}, std::size_t{3}}) {
        std::vector<std::string> lines;
        const dump::LogSink sink = into_lines(lines);
        // The memory backend reads in pieces of a few bytes: every edge of a
        // chunk falls inside some piece.
        const loomstave_test::Over over(
            chunk % 2 == 0 ? loomstave_test::Backend::Disk : loomstave_test::Backend::Memory, dir.path());
        auto storage = over.storage();
        const auto report = dump::write_log(storage, sink, {threads, loomstave_store::history::Zone::local(), chunk});
        ASSERT_TRUE(report) << report.error().display();
        ASSERT_EQ(lines, expected.lines) << c.name << ", chunk " << chunk << ", threads " << threads;
        ASSERT_EQ(*report, expected.report) << c.name << ", chunk " << chunk << ", threads " << threads;
      }
    }
  }
}

// The shown texts (as a terminal gets them) pass through the hook before
// the columns are measured, tags included; blocks arrive whole, in order.
TEST_F(Dump, WriteLogShowsTextsThroughTheHook) {
  ContainerBuilder b;
  b.edit({.author = "a", .label = "x"}).edit({.author = "bbb", .label = "y"}).tag(1, "t");
  for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    std::string out;
    dump::LogSink sink;
    sink.write = [&](std::string_view block) {
      EXPECT_TRUE(block.ends_with('\n'));
      out += block;
    };
    sink.shown = [](std::string_view text) { return "<" + std::string(text) + ">"; };
    const auto report = dump::write_log("m", b.manifest(), [&] { return b.manifest(); }, sink,
                                        {threads, loomstave_store::history::Zone::local(), 1});
    ASSERT_TRUE(report);
    EXPECT_FALSE(*report);
    EXPECT_EQ(out,
              "r1  2024-03-05 14:07:09  <a>    edit  0 names  [<t>]  <x>\n"
              "r2  2024-03-05 14:07:09  <bbb>  edit  0 names         <y>\n");
  }
}

// Through the built binary: one thread and eight give the same bytes on
// both streams and the same status, on manifests of several of the
// command's chunks with the fault near their end, at a chunk edge, and on
// each small case.
TEST_F(Dump, LogOnOneThreadAndOnEight) {
  std::vector<LogCase> cases = log_cases();
  const auto big = [](std::size_t rows) {
    ContainerBuilder b;
    for (std::size_t i = 1; i <= rows; ++i) {
      b.edit({.author = i % 7 == 0 ? "Mar\u00eda-Jes\u00fas" : "ana",
              .label = "edit number " + std::to_string(i),
              .touched = {"pin p" + std::to_string(i % 5)}});
      if (i % 100 == 0) b.tag(i / 2, "t" + std::to_string(i));
    }
    return b;
  };
  {
    ContainerBuilder b = big(9000);
    cases.push_back({"big sound", b.manifest()});
    b.torn("{\"rev\":");
    cases.push_back({"big torn", b.manifest()});
  }
  {
    ContainerBuilder b = big(8000);
    b.chain_to(std::string(64, 'b')).edit();
    cases.push_back({"big rewritten", b.manifest()});
  }
  {
    // A broken line right after the first chunk's edge, and one that
    // straddles it.
    ContainerBuilder b;
    while (b.offset() < dump::kLogChunk) b.edit({.label = "row"});
    b.line("{");
    cases.push_back({"break after the edge", b.manifest()});
    ContainerBuilder s;
    while (s.offset() + 400 < dump::kLogChunk) s.edit({.label = "row"});
    s.line("{" + std::string(800, ' ')).edit();
    cases.push_back({"break across the edge", s.manifest()});
  }
  cases.push_back({"not utf-8", cases[1].text + std::string(1 << 21, 'x') + "\xff\n"});
  for (const LogCase& c : cases) {
    TempDir root;
    loomstave_test::write_file(root / "manifest.jsonl", c.text);
    loomstave_test::RunOptions one;
    one.env = {{"TZ", "UTC0"}, {"LOOMSTAVE_THREADS", "1"}};
    loomstave_test::RunOptions eight = one;
    eight.env[1].second = "8";
    const auto a = loomstave_test::loomstave({"log", root.path()}, one);
    const auto b = loomstave_test::loomstave({"log", root.path()}, eight);
    EXPECT_EQ(a.status, b.status) << c.name;
    EXPECT_TRUE(a.out == b.out) << c.name;
    EXPECT_EQ(a.err, b.err) << c.name;
    const bool clean = c.name.find("sound") != std::string::npos || c.name == "empty";
    EXPECT_EQ(a.status, clean ? 0 : 1) << c.name << ": " << a.err;
  }
}

// A manifest that grows or shrinks while the log reads it never brings the
// reader down: the run ends with a status of its own (0 or 1, not a
// signal), its lines are those of the manifest as it was at some length,
// and a shrunk one is a clean error or a consistent read.
TEST_F(Dump, ManifestChangingUnderTheReader) {
  ContainerBuilder b;
  while (b.offset() < 3 * dump::kLogChunk) b.edit({.label = "row"});
  const std::string base = b.manifest();
  for (int i = 0; i < 200; ++i) b.edit({.label = "later"});
  const std::string grown = b.manifest();
  for (const bool grow : {true, false}) {
    TempDir root;
    const std::string path = root / "manifest.jsonl";
    loomstave_test::write_file(path, grow ? base : grown);
    std::atomic<bool> done = false;
    std::thread changer([&] {
      std::size_t at = grow ? base.size() : grown.size();
      while (!done) {
        if (grow && at < grown.size()) {
          std::ofstream(path, std::ios::app)
              .write(grown.data() + at, 4096 < grown.size() - at ? 4096 : grown.size() - at);
          at = std::min(at + 4096, grown.size());
        } else if (!grow) {
          at = at > base.size() ? at - 4096 : grown.size();
          ::truncate(path.c_str(), static_cast<off_t>(at));
        }
      }
    });
    loomstave_test::RunOptions options;
    options.env = {{"TZ", "UTC0"}, {"LOOMSTAVE_THREADS", "4"}};
    const auto run = loomstave_test::loomstave({"log", root.path()}, options);
    done = true;
    changer.join();
    EXPECT_TRUE(run.status == 0 || run.status == 1) << run.status << ": " << run.err;
    // Every line printed is the log's line of the same row.
    std::size_t line = 0;
    for (std::size_t from = 0; from < run.out.size(); ++line) {
      const std::size_t end = run.out.find('\n', from);
      ASSERT_NE(end, std::string::npos);
      const std::string_view text = std::string_view(run.out).substr(from, end - from);
      EXPECT_TRUE(text.starts_with("r" + std::to_string(line + 1) + " ")) << text;
      from = end + 1;
    }
  }
}

}  // namespace
