#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "store/storage/native.hpp"
#include "store/verify/verify.hpp"
#include "support/backends.hpp"
#include "support/container_builder.hpp"
#include "support/run.hpp"

namespace {

using loomstave_store::Native;
using loomstave_store::dump::Listing;
using loomstave_test::ArtFormat;
using loomstave_test::Commit;
using loomstave_test::ContainerBuilder;
using loomstave_test::TempDir;

constexpr const char* kUnfinished =
    "the manifest ends in a row that was never finished; the editor drops it on the next open";

struct Fixture {
  TempDir dir;
  ContainerBuilder b{dir / "board.lsv"};
  std::string root() const { return dir / "board.lsv"; }
  std::string manifest() const { return root() + "/manifest.jsonl"; }
  std::string rev_path(std::uint64_t rev) const { return root() + "/" + ContainerBuilder::rev_entry(rev); }
  // The listing through the directory backend, which the memory backend's
  // must equal.
  Listing verify() {
    b.write();
    auto listing = loomstave_store::dump::verify(loomstave_store::AnyStorage(Native(root())));
    EXPECT_TRUE(listing) << listing.error().display();
    const loomstave_test::Over memory(loomstave_test::Backend::Memory, root());
    auto in_memory = loomstave_store::dump::verify(memory.storage());
    EXPECT_EQ(listing.has_value(), in_memory.has_value());
    if (listing && in_memory) {
      EXPECT_EQ(in_memory->lines, listing->lines);
      EXPECT_EQ(in_memory->report, listing->report);
    }
    return listing ? std::move(*listing) : Listing{};
  }
  // The three lines of a container whose rev files are sound.
  std::vector<std::string> sound_lines(std::size_t rows, std::size_t lines, std::size_t revs) const {
    return {fmt::format("{}: {} of {} rows verified \u2014 every chain link", manifest(), rows, lines),
            "head " + b.head(), fmt::format("{} rev files hold the bytes their rows name", revs)};
  }
};

std::string image_document(const std::string& hash) {
  return fmt::format(R"({{"version":3,"blocks":{{"b1":{{}}}},"images":{{"i1":{{"owner":"b1","asset":"{}"}}}}}})", hash);
}

TEST(Verify, EmptyManifest) {
  Fixture f;
  const Listing l = f.verify();
  EXPECT_EQ(l.lines, f.sound_lines(0, 0, 0));
  EXPECT_EQ(l.lines[1], "head " + ContainerBuilder::genesis_hex());
  EXPECT_FALSE(l.report);
}

TEST(Verify, SoundContainerWithUndoRedoAndTags) {
  Fixture f;
  f.b.edit().edit({}, R"({"version":3,"name":"two"})").undo(2).redo(3).tag(2, "v1");
  const Listing l = f.verify();
  // Tag rows are neither counted nor checked; their rev is checked through its edit row.
  EXPECT_EQ(l.lines, f.sound_lines(5, 5, 4));
  EXPECT_FALSE(l.report);
}

// The manifest is walked as it is read: rows that straddle the reading
// buffer's edges, and one longer than the buffer, walk as any others.
TEST(Verify, LongRowsAcrossTheReadingBuffer) {
  Fixture f;
  f.b.edit();
  for (const std::size_t size : {std::size_t{700} << 10, std::size_t{700} << 10, std::size_t{3} << 20}) {
    f.b.tag(1, std::string(size, 'x'));
  }
  f.b.edit({}, R"({"version":3,"name":"two"})");
  const Listing l = f.verify();
  EXPECT_EQ(l.lines, f.sound_lines(5, 5, 2));
  EXPECT_FALSE(l.report);
}

TEST(Verify, MissingManifestIsAnError) {
  TempDir dir;
  auto listing = loomstave_store::dump::verify(loomstave_store::AnyStorage(Native(dir.path())));
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().display(), "entity not found");
}

TEST(Verify, BreakStopsBeforeTheRevs) {
  Fixture f;
  f.b.edit().edit();
  const std::size_t line3 = f.b.offset();
  f.b.edit({.parent = std::string(64, 'a')});
  const std::size_t line3_length = f.b.rows().back().size();
  f.b.edit().edit();
  // No rev file is looked at: removing one changes nothing.
  ASSERT_EQ(::unlink(f.rev_path(1).c_str()), 0);
  const Listing l = f.verify();
  ASSERT_EQ(l.lines.size(), 1u);
  EXPECT_EQ(l.lines[0], f.manifest() + ": 2 of 5 rows verified before the break");
  ASSERT_TRUE(l.report);
  EXPECT_EQ(l.report->message, fmt::format("the row links to {}, but the row before it hashes to {} \u2014 the "
                                           "manifest has been rewritten here",
                                           std::string(64, 'a'), f.b.digests()[1]));
  ASSERT_TRUE(l.report->span);
  EXPECT_EQ(l.report->span->offset, line3);
  EXPECT_EQ(l.report->span->length, line3_length);
  EXPECT_EQ(l.report->source_name, f.manifest());
}

TEST(Verify, TornFinalRowKeepsItsDiagnostic) {
  Fixture f;
  f.b.edit().edit().edit().edit();
  const std::string head = f.b.head();
  const std::size_t at = f.b.offset();
  f.b.torn(R"({"rev":5,"kind":"ed)");
  const Listing l = f.verify();
  EXPECT_EQ(l.lines, f.sound_lines(4, 5, 4));
  EXPECT_EQ(l.lines[1], "head " + head);
  ASSERT_TRUE(l.report);
  EXPECT_EQ(l.report->message, kUnfinished);
  EXPECT_EQ(l.report->span->offset, at);
  EXPECT_EQ(l.report->span->length, f.b.manifest().size() - at);
}

// Which fault becomes a line and which the report: a witness fault over a
// read fault over the walk's own report.
TEST(Verify, RevFaults) {
  const std::string art = "<svg>art</svg>";
  const std::string art_hash = ContainerBuilder::blake3_hex(art);
  using Stamps = std::vector<std::string>;  // stamp of each rev file as built, by rev
  struct Case {
    const char* what;
    bool torn;
    // Spoils the built container; returns the expected third line (empty:
    // the sound line) and the expected report message.
    std::function<std::pair<std::string, std::string>(Fixture&, const Stamps&)> spoil;
  };
  const Case cases[] = {
      {"rev 2 replaced", false,
       [](Fixture& f, const Stamps& stamps) {
         const std::string found = f.b.rev_file(2, R"({"version":3,"name":"other"})");
         std::string text = fmt::format("rev 2's copy holds bytes that hash to {}, not {}", found, stamps[2]);
         return std::pair{text, text};
       }},
      {"rev 3 missing", false,
       [](Fixture& f, const Stamps&) {
         EXPECT_EQ(::unlink(f.rev_path(3).c_str()), 0);
         std::string text = "rev 3 was never written to " + f.rev_path(3);
         return std::pair{text, text};
       }},
      {"witness fault over read fault", false,
       [](Fixture& f, const Stamps& stamps) {
         // Rev 1 neither reads nor has its stamp: the witness pass's fault wins.
         loomstave_test::write_file(f.rev_path(1), "not gzip");
         std::string text = fmt::format("rev 1's copy holds bytes that hash to {}, not {}",
                                        ContainerBuilder::blake3_hex("not gzip"), stamps[1]);
         return std::pair{text, text};
       }},
      {"artwork edited", false,
       [&](Fixture& f, const Stamps&) {
         loomstave_test::write_file(f.root() + "/assets/" + art_hash + ".svg", "<svg>ART</svg>");
         return std::pair{std::string(),
                          fmt::format("the document places artwork addressed as {}, but {}/assets/{} holds bytes "
                                      "that hash to {} \u2014 the payload has been replaced",
                                      art_hash, f.root(), art_hash, ContainerBuilder::blake3_hex("<svg>ART</svg>"))};
       }},
      {"artwork gone, torn row", true,
       [&](Fixture& f, const Stamps&) {
         EXPECT_EQ(::unlink((f.root() + "/assets/" + art_hash + ".svg").c_str()), 0);
         return std::pair{std::string(),
                          fmt::format("the document places artwork the container no longer holds: {}/assets/{} "
                                      "(entity not found)",
                                      f.root(), art_hash)};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.b.edit().edit({}, R"({"version":3,"name":"two"})").edit();
    f.b.asset(art, ArtFormat::Svg);
    f.b.edit({}, image_document(art_hash));
    if (c.torn) f.b.torn("{");
    Stamps stamps = {""};
    for (std::uint64_t rev = 1; rev <= 4; ++rev) {
      stamps.push_back(ContainerBuilder::blake3_hex(loomstave_test::read_file(f.rev_path(rev))));
    }
    const auto [line, message] = c.spoil(f, stamps);
    const Listing l = f.verify();
    std::vector<std::string> expected = f.sound_lines(4, c.torn ? 5 : 4, 4);
    if (!line.empty()) expected[2] = line;
    EXPECT_EQ(l.lines, expected);
    ASSERT_TRUE(l.report);
    EXPECT_EQ(l.report->message, message);
    EXPECT_FALSE(l.report->span);
    EXPECT_TRUE(l.report->source.empty());
    EXPECT_TRUE(l.report->source_name.empty());
  }
}

TEST(Verify, ReadFaultIsOnlyTheReport) {
  Fixture f;
  // The row's stamp matches the file, whose document is of a newer format.
  f.b.edit().edit({}, R"({"version":4})");
  f.b.torn("{");
  const Listing l = f.verify();
  EXPECT_EQ(l.lines, f.sound_lines(2, 3, 2));
  ASSERT_TRUE(l.report);
  EXPECT_EQ(l.report->message,
            "rev 2's copy is not a document this build reads: document format version 4 is newer than this build "
            "reads (up to 3) at line 1 column 12");
}

// With --all a rev whose stamp fails is not read again; the revs after it
// are read as ever, a large one included (it holds more than the share of
// any rev but the first one unfinished, so it must become that first).
TEST(Verify, AllReadsALargeRevAfterAStampFault) {
  Fixture f;
  f.b.edit({}, R"({"version":3,"name":"one"})");
  f.b.edit({}, std::string(R"({"version":3,"name":"two")") + std::string(std::size_t{80} << 20, ' ') + "}");
  f.b.write();
  std::string bytes = loomstave_test::read_file(f.rev_path(1));
  bytes[bytes.size() / 2] ^= 0x20;
  loomstave_test::write_file(f.rev_path(1), bytes);
  for (const std::size_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    loomstave_store::dump::VerifyOptions options{threads};
    options.all = true;
    auto checked = loomstave_store::dump::check(loomstave_store::AnyStorage(Native(f.root())),
                                                loomstave_store::no_progress(), options);
    ASSERT_TRUE(checked) << checked.error().display();
    ASSERT_EQ(checked->faults.size(), 1u);
    EXPECT_EQ(checked->faults.front().rev, 1u);
  }
}

}  // namespace

namespace {

// A file that cannot be opened for want of descriptors says nothing about
// the rev: the pass goes on from it on one thread, and only there is it an
// error, of the whole run.
TEST(Verify, DescriptorsShortMeanOneThreadThenAnErrorOfTheRun) {
  Fixture f;
  for (int i = 0; i < 8; ++i) f.b.edit({}, R"({"version":3,"name":"n"})");
  const Listing sound = f.verify();
  const auto emfile = loomstave_store::IoError::from_errno(EMFILE);
  const struct {
    const char* what;
    std::size_t threads;
    std::vector<loomstave_store::MemoryStorage::Fault> faults;
    bool sound;
  } cases[] = {
      {"on four threads", 4, {{"open_random", "revs/000003.json.gz", 1, emfile}}, true},
      {"on four threads, then on one",
       4,
       {{"open_random", "revs/000003.json.gz", 1, emfile}, {"open_random", "revs/000003.json.gz", 2, emfile}},
       false},
      {"on one thread", 1, {{"open_random", "revs/000005.json.gz", 1, emfile}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const loomstave_test::Over memory(loomstave_test::Backend::Memory, f.root());
    memory.state()->faults = c.faults;
    auto listing = loomstave_store::dump::verify(memory.storage(), loomstave_store::no_progress(), {c.threads});
    if (c.sound) {
      ASSERT_TRUE(listing) << listing.error().display();
      EXPECT_EQ(listing->lines, sound.lines);
      EXPECT_FALSE(listing->report);
    } else {
      ASSERT_FALSE(listing);
      EXPECT_EQ(listing.error().display(), "too many open files: the process may open no more (see ulimit -n)");
    }
  }
}

}  // namespace
