// Migration from zstd rev files to gzip, on directory containers whose
// manifests and rev files come from the test container builder (rows spelled
// independently of the store, revs packed by the `zstd` and `gzip` tools).
#include "store/migrate/migrate.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "store/revs/revs.hpp"
#include "store/revs/zstd.hpp"
#include "store/storage/native.hpp"
#include "store/verify/verify.hpp"
#include "support/backends.hpp"
#include "support/container_builder.hpp"
#include "support/outcomes.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
namespace migrate = loomstave_store::migrate;
using loomstave_test::Commit;
using loomstave_test::ContainerBuilder;
using loomstave_test::Packing;
using loomstave_test::read_file;
using loomstave_test::run;
using loomstave_test::Spelling;
using loomstave_test::TempDir;
using loomstave_test::write_file;

const std::string kEmDash = "\u2014";

std::string doc(std::uint64_t n) { return R"({"version":3,"name":"rev )" + std::to_string(n) + R"("})"; }

// Runs a tool and insists that it worked.
std::string tool(const std::vector<std::string>& argv) {
  loomstave_test::Outcome outcome = run(argv);
  if (outcome.status != 0) {
    ADD_FAILURE() << argv[0] << " failed: " << outcome.err;
  }
  return outcome.out;
}

std::string gunzip(const std::string& path) { return tool({"gzip", "-dc", path}); }

// One row of a log: an edit creating the next rev, or a tag of `rev`.
struct Step {
  bool is_tag = false;
  std::uint64_t rev = 0;  // tags only
};
const Step kEdit{};
Step tag_of(std::uint64_t rev) { return {true, rev}; }

using loomstave_test::said;

// A container under a fresh temporary directory.
class Container {
 public:
  Container() : builder_(tmp_ / "board.lsv") {}

  [[nodiscard]] const std::string& root() const { return builder_.root(); }
  [[nodiscard]] std::string at(const std::string& entry) const { return root() + "/" + entry; }
  [[nodiscard]] std::string zst(std::uint64_t rev) const { return at(migrate::zstd_entry(rev)); }
  [[nodiscard]] std::string gz(std::uint64_t rev) const { return at(loomstave_store::revs::entry(rev)); }
  ContainerBuilder& builder() { return builder_; }
  [[nodiscard]] const ContainerBuilder& builder() const { return builder_; }

  // The log, its rev n holding doc(n) packed as asked, its rows spelled as asked.
  void log(const std::vector<Step>& steps, Packing packing = Packing::Zstd, Spelling spelling = Spelling::Canonical) {
    for (const Step& step : steps) {
      Commit commit{.spelling = spelling};
      if (step.is_tag) {
        builder_.tag(step.rev, "v1", commit);
      } else {
        builder_.edit(commit, doc(builder_.reached() + 1), packing);
      }
    }
    builder_.write();
  }

  // The manifest the migration must leave: the same rows, canonical, each
  // naming the BLAKE3 (by b3sum) of its rev's gzip file, tags the latest one.
  [[nodiscard]] std::string expected_manifest(const std::vector<Step>& steps) const {
    ContainerBuilder text;
    std::string stamp;
    std::uint64_t rev = 0;
    for (const Step& step : steps) {
      if (!step.is_tag) {
        stamp = tool({"b3sum", "--no-names", gz(++rev)}).substr(0, 64);
        text.edit({.hash = stamp});
      } else {
        text.tag(step.rev, "v1", {.hash = stamp});
      }
    }
    return text.manifest();
  }

  [[nodiscard]] std::string manifest() const { return read_file(at("manifest.jsonl")); }
  void set_manifest(const std::string& text) const { write_file(at("manifest.jsonl"), text); }

  // Every entry under the container with its content.
  [[nodiscard]] std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& item : fs::recursive_directory_iterator(root())) {
      std::string name = fs::relative(item.path(), root()).string();
      files[name] = item.is_regular_file() ? read_file(item.path().string()) : std::string("<dir>");
    }
    return files;
  }

  // The migration on disk, which the memory backend's, run first on the
  // same files, must equal: the same outcome, the same files left.
  [[nodiscard]] migrate::Outcome migrate() const {
    const loomstave_test::Over memory(loomstave_test::Backend::Memory, root());
    auto in_memory = memory.storage();
    const migrate::Outcome there = migrate::to_gzip(in_memory);
    loomstave_store::AnyStorage disk{loomstave_store::Native(root())};
    migrate::Outcome here = migrate::to_gzip(disk);
    EXPECT_EQ(said(there), said(here));
    std::map<std::string, std::string> left;
    for (const auto& [name, inode] : memory.state()->files)
      left[name] = std::string(inode->data.begin(), inode->data.end());
    EXPECT_EQ(left, loomstave_test::files_under(root()));
    return here;
  }

  [[nodiscard]] ::testing::AssertionResult verifies() const {
    auto listing = loomstave_store::dump::verify(loomstave_store::AnyStorage(loomstave_store::Native(root())));
    if (!listing) return ::testing::AssertionFailure() << listing.error().display();
    if (listing->report) return ::testing::AssertionFailure() << listing->report->message;
    return ::testing::AssertionSuccess();
  }

 private:
  TempDir tmp_;
  ContainerBuilder builder_;
};

migrate::Migrated rewrote(std::size_t revs) { return {migrate::Migrated::Rewrote{revs}}; }
const migrate::Migrated kUntouched{migrate::Migrated::Untouched{}};

TEST(Migrate, Texts) {
  EXPECT_EQ(migrate::zstd_entry(7), "revs/000007.json.zst");
  EXPECT_EQ(migrate::zstd_entry(1234567), "revs/1234567.json.zst");
  EXPECT_EQ(kUntouched.display(), "already gzip: nothing to do");
  EXPECT_EQ(rewrote(3).display(), "3 revs rewritten as gzip, and the manifest re-stamped");
}

// Three zstd revs, a stale gzip copy of rev 2 beside its zstd one, and a tag
// after rev 2: every rev lands as gzip holding the zstd content, the tag
// takes rev 2's new stamp, verify accepts, and a second run touches nothing.
TEST(Migrate, CarriesZstdRevsToGzip) {
  Container c;
  const std::vector<Step> steps{kEdit, kEdit, tag_of(2), kEdit};
  c.log(steps);
  c.builder().rev_file(2, doc(99), Packing::Gzip);  // an older gzip copy: the zstd one wins

  migrate::Outcome outcome = c.migrate();
  ASSERT_TRUE(outcome) << said(outcome);
  EXPECT_EQ(*outcome, rewrote(3));

  std::vector<std::string> files;
  for (const auto& item : fs::directory_iterator(c.at("revs"))) files.push_back(item.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"000001.json.gz", "000002.json.gz", "000003.json.gz"}));
  for (std::uint64_t rev = 1; rev <= 3; ++rev) EXPECT_EQ(gunzip(c.gz(rev)), doc(rev)) << rev;
  EXPECT_EQ(c.manifest(), c.expected_manifest(steps));
  EXPECT_TRUE(c.verifies());

  // A second run finds nothing to do and writes nothing: modification times
  // set far back stay where they were.
  const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  const std::vector<std::string> paths{c.at("manifest.jsonl"), c.gz(1), c.gz(2), c.gz(3)};
  for (const std::string& path : paths) ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
  const auto before = c.snapshot();
  outcome = c.migrate();
  ASSERT_TRUE(outcome) << said(outcome);
  EXPECT_EQ(*outcome, kUntouched);
  EXPECT_EQ(c.snapshot(), before);
  for (const std::string& path : paths) {
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mtim.tv_sec, 1000000000) << path;
  }
}

TEST(Migrate, EmptyManifestIsUntouched) {
  Container c;
  c.log({});
  migrate::Outcome outcome = c.migrate();
  ASSERT_TRUE(outcome) << said(outcome);
  EXPECT_EQ(*outcome, kUntouched);
  EXPECT_EQ(c.manifest(), "");
}

// Gzip revs from another writer under a manifest in the editor's spelling,
// one row carrying a member the row reader ignores: only the manifest is
// rewritten, canonically, without that member, and the gzip bytes are kept.
TEST(Migrate, EditorSpellingIsRewrittenOnce) {
  Container c;
  c.builder().edit({.spelling = Spelling::Editor, .extra = {{"note", "\"from the editor\""}}}, doc(1), Packing::Gzip);
  c.log({kEdit, tag_of(1)}, Packing::Gzip, Spelling::Editor);
  ASSERT_TRUE(c.verifies());
  const std::string gz1 = read_file(c.gz(1));

  migrate::Outcome outcome = c.migrate();
  ASSERT_TRUE(outcome) << said(outcome);
  EXPECT_EQ(*outcome, rewrote(0));
  EXPECT_EQ(c.manifest(), c.expected_manifest({kEdit, kEdit, tag_of(1)}));
  EXPECT_EQ(read_file(c.gz(1)), gz1);
  EXPECT_TRUE(c.verifies());

  outcome = c.migrate();
  ASSERT_TRUE(outcome) << said(outcome);
  EXPECT_EQ(*outcome, kUntouched);
}

// Stale stamps of gzip revs are brought up to date from the bytes found.
TEST(Migrate, GzipRevsAreStampedFromTheirBytes) {
  Container c;
  c.log({kEdit, kEdit}, Packing::Gzip);
  c.builder().rev_file(2, doc(2) + " ", Packing::Gzip);  // rewritten since the row was written
  ASSERT_FALSE(c.verifies());
  migrate::Outcome outcome = c.migrate();
  ASSERT_TRUE(outcome) << said(outcome);
  EXPECT_EQ(*outcome, rewrote(0));
  EXPECT_TRUE(c.verifies());
}

// A rev with neither copy stops the run there: the revs before it are
// converted, the manifest still names their old stamps, and once the rev is
// back a second run completes the migration.
TEST(Migrate, MissingRevStopsAndAResumedRunCompletes) {
  Container c;
  c.log({kEdit, kEdit, kEdit, kEdit, kEdit});
  const std::string rev4 = read_file(c.zst(4));
  fs::remove(c.zst(4));
  const std::string manifest = c.manifest();

  migrate::Outcome outcome = c.migrate();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), "rev 4 is neither gzip nor zstd: there is nothing under either name");
  for (std::uint64_t rev = 1; rev <= 3; ++rev) {
    EXPECT_FALSE(fs::exists(c.zst(rev))) << rev;
    EXPECT_EQ(gunzip(c.gz(rev)), doc(rev)) << rev;
  }
  EXPECT_TRUE(fs::exists(c.zst(5)));
  EXPECT_FALSE(fs::exists(c.gz(5)));
  EXPECT_EQ(c.manifest(), manifest);

  write_file(c.zst(4), rev4);
  outcome = c.migrate();
  ASSERT_TRUE(outcome) << said(outcome);
  EXPECT_EQ(*outcome, rewrote(2));
  EXPECT_EQ(c.manifest(), c.expected_manifest({kEdit, kEdit, kEdit, kEdit, kEdit}));
  EXPECT_TRUE(c.verifies());
}

// Refusals: the failure's text, and every file as it was (save rev 1, which
// may go to gzip before a bad rev 2 is met).
TEST(Migrate, RefusalsTouchNothing) {
  const std::string held = "/lock is held by another writer " + kEmDash + " close the editor on it first";
  struct Case {
    const char* name;
    std::function<void(Container&)> spoil;
    std::function<std::string(const Container&)> text;
    bool converts_first = false;
  };
  const std::vector<Case> cases{
      {"garbage zstd", [](Container& c) { write_file(c.zst(2), "garbage, not zstd"); },
       [](const Container&) { return std::string("rev 2's bytes are not zstd: Unknown frame descriptor"); }, true},
      {"truncated zstd", [](Container& c) { write_file(c.zst(2), read_file(c.zst(2)).substr(0, 12)); },
       [](const Container&) {
         return std::string("rev 2's bytes are not zstd: the zstd stream ends before its last frame is complete");
       },
       true},
      {"second row links wrongly",
       [](Container& c) {
         ContainerBuilder& b = c.builder();
         std::string text = b.rows()[0] + "\n";
         ContainerBuilder relinked;
         relinked.edit().chain_to(std::string(64, 'a')).edit().edit();
         text += relinked.manifest().substr(relinked.manifest().find('\n') + 1);
         c.set_manifest(text);
       },
       [](const Container& c) {
         return "the manifest does not verify at line 2, column 1: the row links to " + std::string(64, 'a') +
                ", but the row before it hashes to " + c.builder().digests()[0] + " " + kEmDash +
                " the manifest has been rewritten here " + kEmDash + " migrating it would set the break in stone";
       }},
      {"lock file held", [](Container& c) { write_file(c.at("lock"), "editor 4242"); },
       [&](const Container& c) { return c.root() + held; }},
      // The lock is looked at before the rows: a broken manifest under a held
      // lock is still a held container.
      {"lock directory held over a broken manifest",
       [](Container& c) {
         fs::create_directory(c.at("lock"));
         c.set_manifest("\n" + c.manifest());
       },
       [&](const Container& c) { return c.root() + held; }},
      {"manifest missing", [](Container& c) { fs::remove(c.at("manifest.jsonl")); },
       [](const Container&) { return std::string("the manifest could not be read: entity not found"); }},
      {"manifest not utf-8", [](Container& c) { c.set_manifest(c.manifest() + "\xff\n"); },
       [](const Container& c) {
         return "the manifest could not be read: invalid utf-8 sequence of 1 bytes from index " +
                std::to_string(c.manifest().size() - 2);
       }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Container c;
    c.log({kEdit, kEdit, kEdit});
    test.spoil(c);
    const std::string expected_text = test.text(c);
    const auto before = c.snapshot();
    migrate::Outcome outcome = c.migrate();
    ASSERT_FALSE(outcome) << said(outcome);
    EXPECT_EQ(outcome.error().display(), expected_text);
    auto expected = before;
    if (test.converts_first) {
      EXPECT_EQ(gunzip(c.gz(1)), doc(1));
      expected.erase("revs/000001.json.zst");
      expected["revs/000001.json.gz"] = read_file(c.gz(1));
    }
    EXPECT_EQ(c.snapshot(), expected);
  }
}

// An unfinished last row is not carried over.
TEST(Migrate, TornRowIsDropped) {
  Container c;
  c.builder().edit({}, doc(1), Packing::Zstd).edit({}, doc(2), Packing::Zstd).torn(R"({"rev":3,"kind":"ed)");
  c.builder().write();

  migrate::Outcome outcome = c.migrate();
  ASSERT_TRUE(outcome) << said(outcome);
  EXPECT_EQ(*outcome, rewrote(2));
  EXPECT_EQ(c.manifest(), c.expected_manifest({kEdit, kEdit}));
  EXPECT_TRUE(c.verifies());
}

// restamp on its own: a tag before any edit row (which the walk never lets
// through) names rev 0's stamp, BLAKE3 of nothing; an edit-class row whose
// rev has no pair keeps the stamp current before it.
TEST(Migrate, RestampCarriesTheCurrentStamp) {
  auto row = [](std::uint64_t rev, loomstave_store::RowKind kind) {
    loomstave_store::Row r;
    r.rev = rev;
    r.kind = kind;
    return r;
  };
  using loomstave_store::Digest;
  using Kind = loomstave_store::RowKind;
  std::vector<loomstave_store::Row> rows{row(1, Kind::Tag{}), row(1, Kind::Edit{}), row(2, Kind::Undo{1}),
                                         row(3, Kind::Edit{})};
  const Digest one = Digest::of(std::string_view("one"));
  const Digest two = Digest::of(std::string_view("two"));
  migrate::restamp(rows, {{1, one}, {2, two}, {1, two}});
  EXPECT_EQ(rows[0].hash, Digest::of(std::string_view("")));
  EXPECT_EQ(rows[1].hash, one);  // the first pair for rev 1
  EXPECT_EQ(rows[2].hash, two);
  EXPECT_EQ(rows[3].hash, two);
  EXPECT_EQ(rows[0].parent, loomstave_store::genesis());
  for (std::size_t i = 1; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].parent, Digest::of(std::string_view(loomstave_store::canonical_bytes(rows[i - 1])))) << i;
  }
  EXPECT_EQ(migrate::lines(rows),
            loomstave_store::canonical_bytes(rows[0]) + "\n" + loomstave_store::canonical_bytes(rows[1]) + "\n" +
                loomstave_store::canonical_bytes(rows[2]) + "\n" + loomstave_store::canonical_bytes(rows[3]) + "\n");
}

TEST(Migrate, StorageFailuresNameTheRevOrTheManifest) {
  const struct {
    const char* op;
    const char* entry;
    int error;
    const char* text;
  } cases[] = {
      {"write", "revs/000002.json.gz", EIO, "rev 2 could not be written: Input/output error"},
      {"remove", "revs/000002.json.zst", EACCES, "rev 2 could not be written: Permission denied"},
      {"write", "manifest.jsonl", EIO, "the re-stamped manifest did not land: Input/output error"},
      {"sync", "revs/.000003.json.gz.tmp", EIO, "rev 3 could not be written: Input/output error"},
      {"rename", "revs/.000001.json.gz.tmp revs/000001.json.gz", ENOSPC,
       "rev 1 could not be written: No space left on device"},
      {"sync_dir", "revs", EIO, "rev 1 could not be written: Input/output error"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(std::string(test.op) + " " + test.entry);
    Container c;
    c.log({kEdit, kEdit, kEdit});
    const std::string manifest = c.manifest();
    // The memory backend fails the call; what it holds then is what a
    // directory would.
    const loomstave_test::Over memory(loomstave_test::Backend::Memory, c.root());
    memory.state()->faults.push_back({test.op, test.entry, 1, loomstave_store::IoError::from_errno(test.error)});
    auto storage = memory.storage();
    migrate::Outcome outcome = migrate::to_gzip(storage);
    memory.done();
    ASSERT_FALSE(outcome) << said(outcome);
    EXPECT_EQ(outcome.error().display(), test.text);
    EXPECT_EQ(c.manifest(), manifest);
    // Every rev still has a copy holding its document.
    for (std::uint64_t rev = 1; rev <= 3; ++rev) {
      EXPECT_EQ(fs::exists(c.zst(rev)) ? tool({"zstd", "-dcq", c.zst(rev)}) : gunzip(c.gz(rev)), doc(rev)) << rev;
    }
    // And an undisturbed run finishes the job.
    outcome = c.migrate();
    ASSERT_TRUE(outcome) << said(outcome);
    EXPECT_TRUE(c.verifies());
  }
}

// The decoder against streams the `zstd` tool writes.
TEST(Zstd, DecodesWholeStreamsAndNamesWhatIsWrong) {
  TempDir tmp;
  // With the content size in the frame header (from a file) or without it
  // (from standard input).
  auto compress = [&](const std::string& content, bool sized) {
    write_file(tmp / "in", content);
    if (sized) return ContainerBuilder::zstd(content);
    return tool({"sh", "-c", "zstd -q -c < '" + (tmp / "in") + "'"});
  };
  auto decode = [](const std::string& stream, std::size_t limit = loomstave_store::layout::kMaxContent) {
    auto bytes = loomstave_store::zstd::decode(
        loomstave_doc::ByteView(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()), limit);
    return bytes ? "ok: " + std::string(bytes->begin(), bytes->end()) : "error: " + bytes.error().display();
  };
  std::string big;
  for (std::uint64_t i = 0; big.size() < 3'000'000; ++i) big += std::to_string(i * 7919 % 100003) + ",";
  const std::string whole = compress(big, true);

  EXPECT_EQ(decode(whole), "ok: " + big);
  EXPECT_EQ(decode(compress(big, false)), "ok: " + big);
  EXPECT_EQ(decode(compress("one ", true) + compress("two", false)), "ok: one two");  // every frame
  EXPECT_EQ(decode(compress("", true)), "ok: ");
  EXPECT_EQ(decode(""), "error: the zstd stream is empty");
  EXPECT_EQ(decode("{\"version\":3}"), "error: Unknown frame descriptor");
  EXPECT_EQ(decode(whole.substr(0, whole.size() / 2)), "error: the zstd stream ends before its last frame is complete");
  EXPECT_EQ(decode(whole.substr(0, 4)), "error: the zstd stream ends before its last frame is complete");
  EXPECT_EQ(decode(whole + "xyzw"), "error: Unknown frame descriptor");
  const std::string over = "error: the decompressed document would exceed the 1000 byte limit";
  EXPECT_EQ(decode(compress(std::string(1001, 'a'), true), 1000), over);   // declared in the header
  EXPECT_EQ(decode(compress(std::string(1001, 'a'), false), 1000), over);  // found while decoding
  EXPECT_EQ(decode(compress(std::string(600, 'a'), true) + compress(std::string(401, 'b'), true), 1000), over);
  EXPECT_EQ(decode(compress(std::string(1000, 'a'), false), 1000), "ok: " + std::string(1000, 'a'));
  // A frame that holds less than its header declares and ends in an empty
  // block (the zstd tool: "Data corruption detected").
  std::string short_frame;
  for (const char* hex = "28b52ffd200b5900007b2276657273696f6e223a28b52ffd2014100000337d010000"; *hex; hex += 2) {
    short_frame += static_cast<char>(std::stoi(std::string(hex, 2), nullptr, 16));
  }
  EXPECT_EQ(decode(short_frame), "error: Data corruption detected");

  // One decoder over many streams: a failure or a larger earlier stream
  // leaves nothing behind for the next.
  loomstave_store::zstd::Decoder decoder;
  auto next = [&](const std::string& stream) {
    auto bytes =
        decoder.decode(loomstave_doc::ByteView(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()));
    return bytes ? "ok: " + std::string(bytes->begin(), bytes->end()) : "error: " + bytes.error().display();
  };
  EXPECT_EQ(next(compress(big, false)), "ok: " + big);
  EXPECT_EQ(next(whole.substr(0, whole.size() / 3)), "error: the zstd stream ends before its last frame is complete");
  EXPECT_EQ(next(compress("short", true)), "ok: short");
  EXPECT_EQ(next(compress("", false)), "ok: ");
  EXPECT_EQ(next(compress(big, false)), "ok: " + big);
  EXPECT_EQ(next(short_frame), "error: Data corruption detected");  // as for a fresh decoder
}

}  // namespace
