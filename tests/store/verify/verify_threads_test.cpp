// verify through the built binary on one thread and on eight: the same bytes
// on standard output (but for the elapsed time) and on standard error, and
// the same exit status, for sound containers and for every kind of fault,
// alone and several at once, bombs included; and a container of bombs on
// fifteen threads within an address-space limit that one rev's bound and the
// shared budget's slack fit in, but not two bounds and the per-thread extras.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "store/revs/revs.hpp"
#include "support/container_builder.hpp"
#include "support/gzip_bomb.hpp"
#include "support/paths.hpp"
#include "support/run.hpp"

namespace {

using loomstave_test::ArtFormat;
using loomstave_test::Commit;
using loomstave_test::ContainerBuilder;
using loomstave_test::Outcome;
using loomstave_test::RunOptions;
using loomstave_test::TempDir;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// What a case's container holds beyond its sound revs.
struct Spoils {
  // Revs whose files hold these bytes, under rows that name their stamps:
  // faults of the read pass alone.
  std::map<std::uint64_t, std::string> stored;
  // Changes to the files once the container is written: stamp faults,
  // artwork faults.
  std::function<void(const std::string& root, const std::string& art_hash)> after;
  // Appends to the log once the rows are added (a torn row, a break).
  std::function<void(ContainerBuilder&)> tail;
};

// A container of `revs` revs in `dir`, every third placing a piece of
// artwork from the assets directory, the rest differing in their names.
std::string board(const TempDir& dir, std::uint64_t revs, const Spoils& spoils) {
  const std::string root = dir / "board.lsv";
  ContainerBuilder b(root);
  const std::string art_hash = b.asset("<svg>art</svg>", ArtFormat::Svg);
  for (std::uint64_t rev = 1; rev <= revs; ++rev) {
    std::string document =
        rev % 3 == 0 ? fmt::format(R"({{"version":3,"name":"r{}","blocks":{{"b1":{{}}}},)"
                                   R"("images":{{"i1":{{"owner":"b1","asset":"{}"}}}}}})",
                                   rev, art_hash)
                     : fmt::format(R"({{"version":3,"name":"r{}","blocks":{{"b1":{{"title":{{"name":"CPU {}"}}}}}}}})",
                                   rev, rev);
    // Packed here rather than by the gzip tool: the runs compare with each
    // other, and a process per rev weighs on the sanitizer builds.
    const auto stored = spoils.stored.find(rev);
    std::string bytes;
    if (stored != spoils.stored.end()) {
      bytes = stored->second;
    } else {
      const auto packed = loomstave_store::revs::pack(
          loomstave_doc::ByteView(reinterpret_cast<const std::uint8_t*>(document.data()), document.size()));
      bytes.assign(packed->begin(), packed->end());
    }
    b.edit({.hash = ContainerBuilder::blake3_hex(bytes)}, document, loomstave_test::Packing::None);
    loomstave_test::write_file(root + "/" + ContainerBuilder::rev_entry(rev), bytes);
  }
  if (spoils.tail) spoils.tail(b);
  b.write();
  if (spoils.after) spoils.after(root, art_hash);
  return root;
}

std::string rev_path(const std::string& root, std::uint64_t rev) {
  return root + "/" + ContainerBuilder::rev_entry(rev);
}

Outcome verify(const std::string& root, const char* threads, std::vector<std::string> prefix = {}) {
  RunOptions options;
  options.env = {{"LOOMSTAVE_THREADS", threads}};
  options.timeout = std::chrono::seconds(300);
  if (prefix.empty()) return loomstave_test::loomstave({"verify", root}, options);
  prefix.push_back(loomstave_test::binary_path());
  prefix.push_back("verify");
  prefix.push_back(root);
  return loomstave_test::run(prefix, options);
}

// Standard output without its final line, the elapsed time.
std::string without_elapsed(const std::string& out) {
  static const std::regex elapsed("in [0-9.]+(s|ms|\u00b5s|ns)\n$");
  return std::regex_replace(out, elapsed, "");
}

void expect_same(const Outcome& one, const Outcome& many) {
  EXPECT_EQ(without_elapsed(many.out), without_elapsed(one.out));
  EXPECT_EQ(many.err, one.err);
  EXPECT_EQ(many.status, one.status);
  EXPECT_FALSE(one.timed_out);
  EXPECT_FALSE(many.timed_out);
}

}  // namespace

namespace {

const std::string kBomb = loomstave_test::gzip_bomb_past(kGiB);
constexpr const char* kTooLarge = "the decompressed document would exceed the 1 GiB limit";

void replace(const std::string& path, const std::string& bytes) { loomstave_test::write_file(path, bytes); }

TEST(VerifyThreads, OneAndEightThreadsAgree) {
  const std::string corrupt = [] {
    std::string gz = ContainerBuilder::gzip(R"({"version":3,"name":"corrupt"})");
    gz[gz.size() - 6] = static_cast<char>(gz[gz.size() - 6] ^ 0x10);  // the CRC
    return gz;
  }();
  const std::string newer = ContainerBuilder::gzip(R"({"version":4})");
  const std::string not_json = ContainerBuilder::gzip("{\"version\":3,");
  struct Case {
    const char* what;
    std::uint64_t revs;
    Spoils spoils;
    std::string fault;  // a text the report holds; empty: the container is sound
  };
  const std::vector<Case> cases = {
      {"sound", 40, {}, ""},
      {"one rev", 1, {}, ""},
      {"rev replaced",
       40,
       {.after =
            [](const std::string& root, const std::string&) {
              replace(rev_path(root, 27), ContainerBuilder::gzip(R"({"version":3,"name":"other"})"));
            }},
       "rev 27's copy holds bytes that hash to"},
      {"rev missing",
       40,
       {.after = [](const std::string& root, const std::string&) { ::unlink(rev_path(root, 9).c_str()); }},
       "rev 9 was never written to"},
      {"rev is a directory",
       40,
       {.after =
            [](const std::string& root, const std::string&) {
              ::unlink(rev_path(root, 33).c_str());
              ::mkdir(rev_path(root, 33).c_str(), 0777);
            }},
       "rev 33's copy could not be read"},
      {"not gzip under its own stamp", 40, {.stored = {{13, "not gzip"}}}, "invalid gzip header"},
      {"corrupt deflate under its own stamp", 40, {.stored = {{5, corrupt}}}, "corrupt deflate stream"},
      {"not JSON", 40, {.stored = {{38, not_json}}}, "rev 38's copy is not a document this build reads"},
      {"a newer document", 40, {.stored = {{20, newer}}}, "newer than this build reads"},
      {"a bomb", 40, {.stored = {{11, kBomb}}}, kTooLarge},
      {"artwork replaced",
       40,
       {.after = [](const std::string& root,
                    const std::string& art) { replace(root + "/assets/" + art + ".svg", "<svg>ART</svg>"); }},
       "the payload has been replaced"},
      {"artwork gone",
       40,
       {.after = [](const std::string& root,
                    const std::string& art) { ::unlink((root + "/assets/" + art + ".svg").c_str()); }},
       "the document places artwork the container no longer holds"},
      {"read faults at once: the first in rev order",
       40,
       {.stored = {{6, not_json}, {8, corrupt}, {19, kBomb}, {23, newer}}},
       "rev 6's copy is not a document this build reads"},
      {"read faults behind an edited artwork",
       40,
       {.stored = {{31, kBomb}, {35, corrupt}},
        .after = [](const std::string& root,
                    const std::string& art) { replace(root + "/assets/" + art + ".svg", "<svg>ART</svg>"); }},
       "the payload has been replaced"},
      {"stamp faults and read faults at once: the first stamp fault",
       40,
       {.stored = {{2, corrupt}, {4, kBomb}},
        .after =
            [](const std::string& root, const std::string&) {
              ::unlink(rev_path(root, 30).c_str());
              replace(rev_path(root, 17), "edited");
              replace(rev_path(root, 25), "edited too");
            }},
       "rev 17's copy holds bytes that hash to"},
      {"bombs everywhere",
       24,
       {.stored = {{1, kBomb},
                   {2, kBomb},
                   {3, kBomb},
                   {4, kBomb},
                   {5, kBomb},
                   {6, kBomb},
                   {7, kBomb},
                   {8, kBomb},
                   {9, kBomb},
                   {10, kBomb},
                   {11, kBomb},
                   {12, kBomb}}},
       kTooLarge},
      {"a torn row after a read fault",
       40,
       {.stored = {{29, newer}}, .tail = [](ContainerBuilder& b) { b.torn(R"({"rev":41)"); }},
       "newer than this build reads"},
      {"a torn row",
       40,
       {.tail = [](ContainerBuilder& b) { b.torn(R"({"rev":41)"); }},
       "the manifest ends in a row that was never finished"},
      {"a break",
       40,
       {.tail = [](ContainerBuilder& b) { b.edit({.parent = std::string(64, 'a')}).edit(); }},
       "the manifest has been rewritten here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string root = board(dir, c.revs, c.spoils);
    const Outcome one = verify(root, "1");
    const Outcome many = verify(root, "8");
    expect_same(one, many);
    if (c.fault.empty()) {
      EXPECT_EQ(one.status, 0) << one.err;
      EXPECT_EQ(one.err, "");
    } else {
      EXPECT_EQ(one.status, 1);
      EXPECT_NE(one.err.find(c.fault), std::string::npos) << one.err;
    }
  }
}

// A thread count far beyond the revs is no more than one per rev.
TEST(VerifyThreads, AnyNumberOfThreads) {
  TempDir dir;
  const std::string root = board(dir, 5, {.stored = {{4, "not gzip"}}});
  const Outcome one = verify(root, "1");
  EXPECT_EQ(one.status, 1);
  for (const char* threads : {"2", "5", "6", "1000000000000"}) {
    SCOPED_TRACE(threads);
    expect_same(one, verify(root, threads));
  }
}

// Every rev a bomb, on fifteen threads, within 3 GiB of address space: one
// rev's bound and the budget's slack fit, with the threads' stacks, their
// malloc arenas and the rev files read, but two bounds would not. Each bomb
// rev a thread reaches is refused cleanly, and the run ends as on one
// thread. Sanitizers reserve far more address space than this: their builds
// skip it.
TEST(VerifyThreads, BombsOnFifteenThreadsWithinThreeGiB) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer reserves more address space than the limit";
#else
  Spoils spoils;
  for (std::uint64_t rev = 1; rev <= 30; ++rev) spoils.stored[rev] = kBomb;
  TempDir dir;
  const std::string root = board(dir, 32, spoils);
  const std::vector<std::string> limited = {"prlimit", "--as=3221225472", "--"};
  const Outcome one = verify(root, "1", limited);
  const Outcome many = verify(root, "15", limited);
  expect_same(one, many);
  EXPECT_EQ(one.status, 1);
  EXPECT_NE(one.err.find(fmt::format("rev 1's copy could not be read: {}", kTooLarge)), std::string::npos) << one.err;
#endif
}

}  // namespace
