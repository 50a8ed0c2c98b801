// `loomstave migrate` with LOOMSTAVE_THREADS=1 and with 8 on the same
// containers: the same exit status, the same words (the elapsed time aside)
// and the same files left behind, whether the run succeeds or stops at a
// bad rev. The zstd copies come in every form the decoder meets: with and
// without the content size in the frame header, several frames, a skippable
// frame, a rev that shrank far more than its neighbours, a gzip copy only,
// both copies.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/container_builder.hpp"
#include "support/paths.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
using loomstave_test::files_under;
using loomstave_test::ContainerBuilder;
using loomstave_test::Outcome;
using loomstave_test::Packing;
using loomstave_test::read_file;
using loomstave_test::run;
using loomstave_test::RunOptions;
using loomstave_test::TempDir;
using loomstave_test::write_file;

constexpr std::uint64_t kRevs = 24;

std::string doc(std::uint64_t n) {
  std::string text = R"({"version":3,"name":"rev )" + std::to_string(n);
  for (std::uint64_t i = 0; i < 40 * n; ++i) text += " " + std::to_string(i * 7919 % 10007);
  return text + R"("})";
}

// A document that zstd shrinks several thousandfold.
std::string flat_doc() { return R"({"version":3,"name":")" + std::string(4 << 20, 'z') + R"("})"; }

std::string tool(const std::vector<std::string>& argv, const std::string& input = "") {
  RunOptions options;
  options.input = input;
  Outcome outcome = run(argv, options);
  EXPECT_EQ(outcome.status, 0) << argv[0] << ": " << outcome.err;
  return outcome.out;
}

// zstd from standard input: no content size in the frame header.
std::string unsized(const std::string& content) { return ContainerBuilder::zstd(content); }
// zstd of a file: the content size in the frame header.
std::string sized(const TempDir& tmp, const std::string& content) {
  write_file(tmp / "in.json", content);
  return tool({"zstd", "-q", "-c", tmp / "in.json"});
}
// A skippable frame holding `payload`.
std::string skippable(const std::string& payload) {
  std::string frame = "\x50\x2a\x4d\x18";
  for (int i = 0; i < 4; ++i) frame += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
  return frame + payload;
}

// What a run said and left.
struct Seen {
  int status;
  std::string out;
  std::string err;
  std::map<std::string, std::string> files;
};

Seen migrate_with(const std::string& pristine, const std::string& work, const char* threads) {
  fs::remove_all(work);
  fs::copy(pristine, work, fs::copy_options::recursive);
  RunOptions options;
  options.env = {{"LOOMSTAVE_THREADS", threads}};
  Outcome outcome = loomstave_test::loomstave({"migrate", work}, options);
  static const std::regex elapsed(R"(, in \d+\.\d(s|ms|µs|ns)\n$)");
  return {outcome.status, std::regex_replace(outcome.out, elapsed, ", in …\n"), outcome.err, files_under(work)};
}

// The container every case starts from; `spoil` then changes a rev file.
std::string build(const TempDir& tmp, const std::function<void(const std::string& revs)>& spoil) {
  const std::string root = tmp / "pristine.lsv";
  ContainerBuilder builder(root);
  for (std::uint64_t rev = 1; rev <= kRevs; ++rev) {
    builder.edit({}, rev == 5 ? flat_doc() : doc(rev), Packing::None);
    if (rev == 8) builder.tag(3, "v1");
  }
  builder.write();
  const std::string revs = root + "/revs/";
  for (std::uint64_t rev = 1; rev <= kRevs; ++rev) {
    const std::string zst = revs + ContainerBuilder::rev_entry(rev, Packing::Zstd).substr(5);
    const std::string gz = revs + ContainerBuilder::rev_entry(rev, Packing::Gzip).substr(5);
    const std::string content = rev == 5 ? flat_doc() : doc(rev);
    switch (rev % 6) {
      case 0: write_file(zst, sized(tmp, content)); break;
      case 1: write_file(zst, unsized(content)); break;
      case 2:  // two frames, one of each kind
        write_file(zst,
                   sized(tmp, content.substr(0, content.size() / 2)) + unsized(content.substr(content.size() / 2)));
        break;
      case 3: write_file(zst, skippable("editor") + sized(tmp, content)); break;
      case 4:  // a gzip copy only
        write_file(gz, ContainerBuilder::gzip(content));
        break;
      case 5:  // both: the zstd copy wins over a stale gzip copy
        write_file(zst, unsized(content));
        write_file(gz, ContainerBuilder::gzip(R"({"version":3,"name":"stale"})"));
        break;
    }
  }
  if (spoil) spoil(revs);
  return root;
}

TEST(MigrateThreads, OneAndEightThreadsLeaveTheSameFilesAndSayTheSame) {
  struct Case {
    const char* name;
    std::function<void(const std::string& revs)> spoil;
    int status;
    std::string err;  // after the container's path
  };
  const std::vector<Case> cases{
      {"sound", {}, 0, ""},
      {"garbage at rev 9", [](const std::string& revs) { write_file(revs + "000009.json.zst", "{\"version\":3}"); }, 1,
       "rev 9's bytes are not zstd: Unknown frame descriptor\n"},
      {"rev 13 cut short",
       [](const std::string& revs) {
         const std::string whole = read_file(revs + "000013.json.zst");
         write_file(revs + "000013.json.zst", whole.substr(0, whole.size() / 2));
       },
       1, "rev 13's bytes are not zstd: the zstd stream ends before its last frame is complete\n"},
      {"rev 19 missing, rev 20 garbage too",
       [](const std::string& revs) {
         fs::remove(revs + "000019.json.zst");
         write_file(revs + "000020.json.zst", "not zstd");
       },
       1, "rev 19 is neither gzip nor zstd: there is nothing under either name\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TempDir tmp;
    const std::string pristine = build(tmp, test.spoil);
    const std::string work = tmp / "board.lsv";
    const Seen one = migrate_with(pristine, work, "1");
    const Seen eight = migrate_with(pristine, work, "8");
    // More threads than anything could hold: as many as there are revs.
    const Seen huge = migrate_with(pristine, work, "18446744073709551615");
    EXPECT_EQ(huge.status, one.status) << huge.err;
    EXPECT_EQ(huge.err, one.err);
    EXPECT_TRUE(huge.files == one.files);
    EXPECT_EQ(one.status, test.status) << one.err;
    EXPECT_EQ(one.err, test.status == 0 ? "" : work + ": " + test.err);
    EXPECT_EQ(eight.status, one.status);
    EXPECT_EQ(eight.out, one.out);
    EXPECT_EQ(eight.err, one.err);
    EXPECT_TRUE(eight.files == one.files);
    if (test.status == 0) {
      EXPECT_EQ(one.out, work + ": " + std::to_string(kRevs - kRevs / 6) +
                             " revs rewritten as gzip, and the manifest re-stamped, in …\n");
      // Every rev as gzip, holding its document by the gzip tool's reading.
      for (std::uint64_t rev = 1; rev <= kRevs; ++rev) {
        const std::string gz = ContainerBuilder::rev_entry(rev, Packing::Gzip);
        ASSERT_TRUE(eight.files.contains(gz)) << gz;
        EXPECT_FALSE(eight.files.contains(ContainerBuilder::rev_entry(rev, Packing::Zstd))) << rev;
        EXPECT_TRUE(tool({"gzip", "-dc"}, eight.files.at(gz)) == (rev == 5 ? flat_doc() : doc(rev))) << rev;
      }
      Outcome verified = loomstave_test::loomstave({"verify", work});
      EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    } else {
      // The revs before the bad one are rewritten, the rest left as they were.
      EXPECT_EQ(one.files.at("manifest.jsonl"), read_file(pristine + "/manifest.jsonl"));
      EXPECT_TRUE(one.files.contains("revs/000001.json.gz"));
      EXPECT_FALSE(one.files.contains("revs/000001.json.zst"));
      EXPECT_TRUE(one.files.contains("revs/000023.json.zst"));
    }
  }
}

// Revs past the content bound, on 15 threads under a 3 GiB address-space
// limit: the threads together hold at most one rev's bound and a little, so
// the run fails at the first bomb exactly as one thread does, instead of
// running out of memory. (Sanitizers reserve far more address space: release
// builds only.)
TEST(MigrateThreads, BombsFailAsOnOneThreadWithinTheMemoryBound) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit the address-space limit";
#endif
  TempDir tmp;
  const std::string pristine = tmp / "pristine.lsv";
  ContainerBuilder builder(pristine);
  builder.edit({}, doc(1), Packing::Zstd);
  constexpr std::uint64_t kBombs = 20;
  for (std::uint64_t rev = 2; rev <= kBombs + 1; ++rev) builder.edit({}, doc(rev), Packing::None);
  builder.write();
  // A gibibyte of zeros and one byte more, without the size in the header.
  const std::string bomb = tool({"sh", "-c", "head -c 1073741825 /dev/zero | zstd -q -c"});
  ASSERT_LT(bomb.size(), 1u << 20);
  for (std::uint64_t rev = 2; rev <= kBombs + 1; ++rev) {
    write_file(pristine + "/" + ContainerBuilder::rev_entry(rev, Packing::Zstd), bomb);
  }
  const std::string work = tmp / "board.lsv";
  const auto migrate = [&](const char* threads) {
    fs::remove_all(work);
    fs::copy(pristine, work, fs::copy_options::recursive);
    RunOptions options;
    options.env = {{"LOOMSTAVE_THREADS", threads}};
    Outcome outcome = run({"prlimit", "--as=3221225472", loomstave_test::binary_path(), "migrate", work}, options);
    return std::make_pair(outcome, files_under(work));
  };
  const auto [one, one_files] = migrate("1");
  const auto [many, many_files] = migrate("15");
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(one.err, work + ": rev 2's bytes are not zstd: the decompressed document would exceed the 1 GiB limit\n");
  EXPECT_EQ(many.status, one.status);
  EXPECT_EQ(many.err, one.err);
  EXPECT_TRUE(many_files == one_files);
  EXPECT_TRUE(many_files.contains("revs/000001.json.gz"));
  // One rev's bound, the others' 64 MiB and the program itself.
  EXPECT_LT(many.max_rss_kib, (1024 + 64 + 128) * 1024) << many.max_rss_kib << " KiB";
}

}  // namespace
