// What a hostile or unlucky world does to a container, through the built
// binary: files planted at the temporaries' names, links between a
// container's entries, what a stopped migration leaves, resource limits,
// huge and sparse artwork, bytes after a rev's gzip member, a lock that is a
// dangling link, private files, control characters in the path, and a
// working directory deeper than PATH_MAX. "Nothing is lost" means: once what
// a refusal names is removed and the command run again, verify passes and
// every rev holds its document as before.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/container_builder.hpp"
#include "support/paths.hpp"
#include "support/pty.hpp"
#include "support/run.hpp"
#include "support/terminal.hpp"

namespace {

namespace fs = std::filesystem;
using loomstave_test::ContainerBuilder;
using loomstave_test::Outcome;
using loomstave_test::Packing;
using loomstave_test::read_file;
using loomstave_test::TempDir;
using loomstave_test::write_file;

const std::string kDash = "\u2014";
const std::string kInTheWay =
    " is in the way: loomstave writes a temporary under that name, and what stands there is not one it left behind; "
    "remove it and run again";

std::string document(std::uint64_t rev) {
  return fmt::format(R"({{"version":3,"name":"rev {}","blocks":{{"b1":{{"title":{{"name":"n{}"}}}}}}}})", rev, rev);
}

// Runs the built loomstave under a time-out far beyond any of these runs (a
// command that blocked on a FIFO would hang; the time-out turns that into a
// failure), with variables set.
Outcome run(const std::vector<std::string>& args,
            std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
  loomstave_test::RunOptions options;
  options.timeout = std::chrono::seconds(300);
  options.env = std::move(env);
  Outcome outcome = loomstave_test::loomstave(args, options);
  EXPECT_FALSE(outcome.timed_out) << "hung: " << args.front();
  return outcome;
}

// A container of `revs` zstd revs (each holding document(rev)), a tag.
struct Scene {
  TempDir dir;
  ContainerBuilder b{dir / "board.lsv"};
  explicit Scene(std::uint64_t revs, Packing packing = Packing::Zstd) {
    for (std::uint64_t rev = 1; rev <= revs; ++rev) b.edit({}, document(rev), packing);
    b.tag(1, "v1");
    b.write();
  }
  [[nodiscard]] std::string root() const { return b.root(); }
  [[nodiscard]] std::string at(const std::string& entry) const { return root() + "/" + entry; }
  [[nodiscard]] std::string gz(std::uint64_t rev) const { return at(ContainerBuilder::rev_entry(rev)); }
  [[nodiscard]] std::string zst(std::uint64_t rev) const { return at(ContainerBuilder::rev_entry(rev, Packing::Zstd)); }

  // Every rev's document, from whichever copy it has (zstd first).
  [[nodiscard]] std::string held(std::uint64_t rev) const {
    const bool zstd = fs::exists(zst(rev));
    auto out = loomstave_test::run({zstd ? "zstd" : "gzip", "-dcq", zstd ? zst(rev) : gz(rev)});
    return out.status == 0 ? out.out : "<unreadable: " + out.err + ">";
  }
  // Nothing lost: every rev holds its document, migrate completes and
  // verify passes.
  void nothing_lost(std::uint64_t revs) const {
    for (std::uint64_t rev = 1; rev <= revs; ++rev) EXPECT_EQ(held(rev), document(rev)) << "rev " << rev;
    const Outcome migrated = run({"migrate", root()});
    EXPECT_EQ(migrated.status, 0) << migrated.err;
    const Outcome verified = run({"verify", root()});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    for (std::uint64_t rev = 1; rev <= revs; ++rev) {
      EXPECT_FALSE(fs::exists(zst(rev))) << rev;
      EXPECT_EQ(held(rev), document(rev)) << "rev " << rev;
    }
  }
};

// Whatever stands at a temporary's name that is not a temporary the program
// left is refused by name before anything is written through it or waited
// on; removed, the rerun completes.
TEST(Hardening, WhatStandsAtATemporaryIsRefusedByName) {
  const struct {
    const char* what;
    const char* temp;
    std::function<void(const Scene&, const std::string&)> plant;
    std::string failure;  // after "{root}: ", before the temporary's path
  } cases[] = {
      {"a hard link to another rev's only copy", "revs/.000001.json.gz.tmp",
       [](const Scene& s, const std::string& t) { ASSERT_EQ(::link(s.zst(11).c_str(), t.c_str()), 0); },
       "rev 1 could not be written: "},
      {"a FIFO at a rev's temporary", "revs/.000001.json.gz.tmp",
       [](const Scene&, const std::string& t) { ASSERT_EQ(::mkfifo(t.c_str(), 0666), 0); },
       "rev 1 could not be written: "},
      {"a FIFO at the manifest's temporary", ".manifest.jsonl.tmp",
       [](const Scene&, const std::string& t) { ASSERT_EQ(::mkfifo(t.c_str(), 0666), 0); },
       "the re-stamped manifest did not land: "},
      {"a directory at a rev's temporary", "revs/.000002.json.gz.tmp",
       [](const Scene&, const std::string& t) { ASSERT_EQ(::mkdir(t.c_str(), 0777), 0); },
       "rev 2 could not be written: "},
      {"a link to a file outside", "revs/.000001.json.gz.tmp",
       [](const Scene& s, const std::string& t) {
         write_file(s.dir / "outside", "precious");
         ASSERT_EQ(::symlink((s.dir / "outside").c_str(), t.c_str()), 0);
       },
       "rev 1 could not be written: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Scene s(11);
    const std::string temp = s.at(c.temp);
    c.plant(s, temp);
    const Outcome refused = run({"migrate", s.root()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, s.root() + ": " + c.failure + temp + kInTheWay + "\n");
    if (fs::exists(s.dir / "outside")) EXPECT_EQ(read_file(s.dir / "outside"), "precious");
    fs::remove_all(temp);
    s.nothing_lost(11);
  }
}

// A rev's gzip name that is a link to another entry would have the rev land
// in that entry's file: refused before anything is written or removed.
TEST(Hardening, ALinkBetweenTwoRevsIsRefusedBeforeAnythingIsWritten) {
  const Scene s(4);
  ASSERT_EQ(::symlink("000001.json.gz", s.gz(3).c_str()), 0);
  const auto before = loomstave_test::files_under(s.root());
  const Outcome refused = run({"migrate", s.root()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, s.root() + ": " + s.gz(3) +
                             " is a symbolic link: rev 3's gzip copy would be written through it "
                             "into another file " +
                             kDash + " remove the link and run migrate again\n");
  EXPECT_EQ(loomstave_test::files_under(s.root()), before);
  fs::remove(s.gz(3));
  s.nothing_lost(4);
}

// The old manifest's second name, left by a migration stopped before it could
// decide, is taken away by the next one when it holds nothing the manifest
// does not; one that holds rows an editor wrote late becomes the late name.
TEST(Hardening, AStoppedMigrationLeavesNoLateFile) {
  const std::string kept = ".manifest.jsonl.late.tmp";
  {
    SCOPED_TRACE("stopped before the new manifest landed: a second name of the manifest itself");
    const Scene s(3);
    ASSERT_EQ(::link(s.at("manifest.jsonl").c_str(), s.at(kept).c_str()), 0);
    const Outcome migrated = run({"migrate", s.root()});
    EXPECT_EQ(migrated.status, 0) << migrated.err;
    EXPECT_FALSE(fs::exists(s.at(kept)));
    EXPECT_FALSE(fs::exists(s.at("manifest.jsonl.late")));
  }
  {
    SCOPED_TRACE("stopped after it landed: the old rows, stamped otherwise");
    const Scene s(3);
    const std::string old = read_file(s.at("manifest.jsonl"));
    ASSERT_EQ(run({"migrate", s.root()}).status, 0);
    write_file(s.at(kept), old);
    const Outcome again = run({"migrate", s.root()});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(again.out.find(": already gzip: nothing to do, in ") != std::string::npos) << again.out;
    EXPECT_FALSE(fs::exists(s.at(kept)));
    EXPECT_FALSE(fs::exists(s.at("manifest.jsonl.late")));
  }
  {
    SCOPED_TRACE("an editor wrote a row to the old file meanwhile");
    Scene s(3);
    const std::string old = read_file(s.at("manifest.jsonl"));
    s.b.edit({.label = "written late"}, document(4));
    const std::string with_late_row = s.b.manifest();
    ASSERT_EQ(run({"migrate", s.root()}).status, 0);
    write_file(s.at(kept), with_late_row);
    const Outcome again = run({"migrate", s.root()});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, s.root() +
                             ": the editor took the container while it was migrated; anything it wrote to the "
                             "old manifest is kept in " +
                             s.at("manifest.jsonl.late") + "\n");
    EXPECT_EQ(read_file(s.at("manifest.jsonl.late")), with_late_row);
    EXPECT_FALSE(fs::exists(s.at(kept)));
    EXPECT_NE(old, with_late_row);
  }
}

// A lock of any kind is held, a link that leads nowhere included (the
// `lock -> host:pid` habit).
TEST(Hardening, ALockThatIsADanglingLinkIsHeld) {
  for (const char* target : {"host.example:4242", "lock"}) {
    SCOPED_TRACE(target);
    const Scene s(2);
    const auto before = loomstave_test::files_under(s.root());
    ASSERT_EQ(::symlink(target, s.at("lock").c_str()), 0);
    const Outcome refused = run({"migrate", s.root()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, s.root() + ": " + s.at("lock") + " is held by another writer " + kDash +
                               " close the editor on it first\n");
    ASSERT_EQ(::unlink(s.at("lock").c_str()), 0);
    EXPECT_EQ(loomstave_test::files_under(s.root()), before);
  }
}

// A rev file is one gzip member: bytes after it, or a second member, are a
// fault verify names.
TEST(Hardening, BytesAfterARevsGzipMemberAreNamed) {
  for (const bool second_member : {false, true}) {
    SCOPED_TRACE(second_member ? "a second member" : "garbage");
    TempDir dir;
    ContainerBuilder b(dir / "board.lsv");
    b.edit({}, document(1));
    const std::string one = ContainerBuilder::gzip(document(1));
    const std::string tail = second_member ? ContainerBuilder::gzip(document(2)) : std::string("junk");
    b.edit({}, document(2)).write();
    b.rev_file(2, document(2));
    write_file(dir / "board.lsv/revs/000002.json.gz", one + tail);
    // The stamp names the file as it now is: the row was written for it.
    ContainerBuilder fresh(dir / "fresh.lsv");
    fresh.edit({}, document(1));
    fresh.edit({.hash = ContainerBuilder::blake3_hex(one + tail)}, document(2)).write();
    write_file(dir / "fresh.lsv/revs/000002.json.gz", one + tail);
    const Outcome verified = run({"verify", dir / "fresh.lsv"});
    EXPECT_EQ(verified.status, 1);
    const std::string expected =
        second_member
            ? fmt::format(
                  "rev 2's copy holds more than one gzip member ({} bytes follow the first); a rev file is one "
                  "member",
                  tail.size())
            : "rev 2's copy has 4 bytes after its gzip stream";
    EXPECT_NE(verified.err.find(expected), std::string::npos) << verified.err;
  }
}

// A private container stays private: the manifest keeps its bits, each gzip
// rev takes its zstd copy's; run as root, their owner and group too.
TEST(Hardening, MigrateKeepsPermissionsAndOwners) {
  const Scene s(3);
  const bool root = ::geteuid() == 0;
  for (const auto& [name, bytes] : loomstave_test::files_under(s.root())) {
    const std::string path = s.at(name);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    if (root) ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  }
  const Outcome migrated = run({"migrate", s.root()});
  ASSERT_EQ(migrated.status, 0) << migrated.err;
  for (const std::string& path : {s.at("manifest.jsonl"), s.gz(1), s.gz(2), s.gz(3)}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    if (root) {
      EXPECT_EQ(st.st_uid, 65534u) << path;
      EXPECT_EQ(st.st_gid, 65534u) << path;
    }
  }
}

// A thread count far beyond the work, or beyond what a size can hold, runs
// as the work allows and says the same.
TEST(Hardening, HugeThreadCountsRunAsTheWorkAllows) {
  const Scene s(5, Packing::Gzip);
  const auto one = [&](const char* command) {
    Outcome o = run({command, s.root()}, {{"LOOMSTAVE_THREADS", "1"}});
    EXPECT_EQ(o.status, 0) << o.err;
    return o;
  };
  const Outcome log = one("log");
  const Outcome verify = one("verify");
  for (const char* threads : {"1000000000", "18446744073709551615"}) {
    SCOPED_TRACE(threads);
    const Outcome l = run({"log", s.root()}, {{"LOOMSTAVE_THREADS", threads}});
    EXPECT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.out, log.out);
    const Outcome v = run({"verify", s.root()}, {{"LOOMSTAVE_THREADS", threads}});
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.out.substr(0, v.out.rfind("in ")), verify.out.substr(0, verify.out.rfind("in ")));
  }
  const Outcome m = run({"migrate", s.root()}, {{"LOOMSTAVE_THREADS", "18446744073709551615"}});
  EXPECT_EQ(m.status, 0) << m.err;
}

// The commands as the unprivileged user (root is not bound by the process
// limit) under a shell limit, in a folder that user may write.
constexpr const char* kNobody[] = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

std::string nobody_unavailable() {
  std::vector<std::string> argv(std::begin(kNobody), std::end(kNobody));
  argv.push_back("true");
  const Outcome probe = loomstave_test::run(argv);
  if (probe.status == 0) return {};
  return "setpriv cannot drop to uid 65534: " + probe.err;
}

// The built loomstave (or the copy of it at `binary`) under a bash limit; as
// the unprivileged user when `nobody` and this is root.
Outcome limited(const std::string& limit, const std::vector<std::string>& args, const std::string& threads = "",
                bool nobody = false, const std::string& binary = "") {
  std::vector<std::string> argv;
  if (nobody && ::geteuid() == 0) argv.assign(std::begin(kNobody), std::end(kNobody));
  std::string line = limit + " && exec \"$0\"";
  for (std::size_t i = 0; i < args.size(); ++i) line += " \"$" + std::to_string(i + 1) + "\"";
  argv.insert(argv.end(), {"bash", "-c", line, binary.empty() ? loomstave_test::binary_path() : binary});
  argv.insert(argv.end(), args.begin(), args.end());
  loomstave_test::RunOptions options;
  options.timeout = std::chrono::seconds(300);
  if (!threads.empty()) options.env = {{"LOOMSTAVE_THREADS", threads}};
  return loomstave_test::run(argv, options);
}

void hand_to_nobody(const std::string& dir) {
  if (::geteuid() != 0) return;
  ASSERT_EQ(loomstave_test::run({"chown", "-R", "65534:65534", dir}).status, 0);
  ASSERT_EQ(::chmod(fs::path(dir).parent_path().c_str(), 0755), 0);
}

std::string without_time(const std::string& out) { return out.substr(0, out.rfind("in ")); }

#if LOOMSTAVE_HEAVY_TESTS
// (The limits below break the sanitizers' runtimes, which need threads,
// descriptors and address space of their own: the plain build runs them.)

// No thread can be created: every command runs on the one it has.
TEST(Hardening, NoThreadToSpareMeansOneThread) {
  if (::geteuid() == 0) {
    if (const std::string why = nobody_unavailable(); !why.empty()) GTEST_SKIP() << why;
  }
  Scene s(6);
  // The unprivileged user runs a copy beside the container: the build tree
  // may lie below a folder only its owner may enter (mktemp -d makes one).
  const std::string binary = s.dir / "loomstave";
  fs::copy_file(loomstave_test::binary_path(), binary);
  hand_to_nobody(s.dir.path());
  const Outcome log = limited("ulimit -u 1", {"log", s.root()}, "8", true, binary);
  EXPECT_EQ(log.status, 0) << log.err;
  EXPECT_EQ(log.out, run({"log", s.root()}).out);
  const Outcome migrated = limited("ulimit -u 1", {"migrate", s.root()}, "8", true, binary);
  EXPECT_EQ(migrated.status, 0) << migrated.err;
  const Outcome verified = limited("ulimit -u 1", {"verify", s.root()}, "8", true, binary);
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(without_time(verified.out), without_time(run({"verify", s.root()}).out));
}

// With few descriptors, no sound rev is blamed: the pass goes on with fewer
// threads, and the listing is the one of an unconstrained run.
TEST(Hardening, FewDescriptorsBlameNoRev) {
  const Scene s(40, Packing::Gzip);
  const std::string unconstrained = without_time(run({"verify", s.root()}).out);
  for (const char* threads : {"15", "4"}) {
    SCOPED_TRACE(threads);
    const Outcome verified = limited("ulimit -n 8", {"verify", s.root()}, threads);
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_EQ(without_time(verified.out), unconstrained);
    EXPECT_EQ(verified.err.find("could not be read"), std::string::npos) << verified.err;
  }
}

// With an address-space limit that many threads' arenas pass, the commands
// go on with fewer threads and give the unconstrained listing.
TEST(Hardening, AnAddressSpaceLimitMeansFewerThreads) {
  TempDir dir;
  ContainerBuilder b(dir / "board.lsv");
  const std::string big(1 << 20, 'x');
  for (int rev = 1; rev <= 60; ++rev) {
    b.edit({}, fmt::format(R"({{"version":3,"name":"{}{}"}})", big, rev));
  }
  for (int row = 0; row < 100000; ++row) b.tag(1 + row % 60, "t" + std::to_string(row % 97));
  b.write();
  const std::string root = b.root();
  const std::string verify = without_time(run({"verify", root}).out);
  const std::string log = run({"log", root}).out;
  const Outcome v = limited("ulimit -v 200000", {"verify", root}, "15");
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(without_time(v.out), verify);
  const Outcome l = limited("ulimit -v 200000", {"log", root}, "15");
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.out, log);
}

// Artwork is hashed as it streams and never held: a sparse gigabyte placed
// by nine revs costs what a small one costs; one past the bound is refused
// from its size.
TEST(Hardening, HugeArtworkIsStreamedOrRefusedFromItsSize) {
  for (const std::uint64_t size : {std::uint64_t{1} << 30, std::uint64_t{4} << 30}) {
    SCOPED_TRACE(size);
    TempDir dir;
    const std::string sparse = dir / "sparse";
    {
      const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
      ::close(fd);
    }
    const std::string hash = size <= (std::uint64_t{1} << 30)
                                 ? loomstave_test::run({"b3sum", "--no-names", sparse}).out.substr(0, 64)
                                 : std::string(64, 'a');
    ContainerBuilder b(dir / "board.lsv");
    const std::string placed = fmt::format(
        R"({{"version":3,"images":{{"i1":{{"asset":"{}","rect":{{"top_left":{{"x":0,"y":0}},"size":{{"w":65536,"h":65536}}}}}}}}}})",
        hash);
    for (int rev = 1; rev <= 9; ++rev) b.edit({}, placed);
    b.write();
    ASSERT_EQ(::symlink(sparse.c_str(), (dir / ("board.lsv/assets/" + hash + ".svg")).c_str()), 0);
    for (const char* threads : {"1", "6"}) {
      const Outcome v = run({"verify", b.root()}, {{"LOOMSTAVE_THREADS", threads}});
      EXPECT_LT(v.max_rss_kib, 64 * 1024) << threads;
      if (size <= (std::uint64_t{1} << 30)) {
        EXPECT_EQ(v.status, 0) << v.err;
      } else {
        EXPECT_EQ(v.status, 1);
        EXPECT_NE(v.err.find(fmt::format("the document places artwork addressed as {}, but {}/assets/{} holds more "
                                         "than the 1 GiB an artwork file may hold",
                                         hash, b.root(), hash)),
                  std::string::npos)
            << v.err;
      }
    }
  }
}

#endif

// Control characters in the container path reach a terminal escaped, as
// labels do; into a file the path is written as it is.
TEST(Hardening, PathsAreEscapedOnATerminal) {
  LOOMSTAVE_REQUIRE_PTY();
  TempDir dir;
  const std::string name = "bo\nard\x1b]0;pwned\x07.lsv";
  ContainerBuilder b(dir / name);
  b.edit({}, document(1)).write();
  const auto shown = loomstave_test::loomstave_on_terminal({"verify", b.root()});
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.terminal.find('\x1b'), std::string::npos) << shown.terminal;
  EXPECT_NE(shown.terminal.find("bo\\nard\\x1b]0;pwned\\a.lsv/manifest.jsonl: 1 of 1 rows verified"), std::string::npos)
      << shown.terminal;
  const auto missing = loomstave_test::loomstave_on_terminal({"log", dir / ("no" + name)});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.terminal.find('\x1b'), std::string::npos) << missing.terminal;
  const Outcome piped = run({"verify", b.root()});
  EXPECT_EQ(piped.out.substr(0, b.root().size()), b.root());
}

// migrate works from any directory verify works from, one deeper than
// PATH_MAX included.
TEST(Hardening, MigrateFromADirectoryDeeperThanPathMax) {
  TempDir dir;
  const Scene s(3);
  const std::string part(200, 'd');
  std::string script = "set -e; cd \"$1\"";
  for (int i = 0; i < 25; ++i) script += "; mkdir " + part + "; cd -P " + part;
  script += "; cp -r \"$2\" c.lsv; \"$3\" migrate c.lsv; \"$3\" verify c.lsv";
  const Outcome deep =
      loomstave_test::run({"bash", "-c", script, "bash", dir.path(), s.root(), loomstave_test::binary_path()});
  EXPECT_EQ(deep.status, 0) << deep.out << deep.err;
  EXPECT_NE(deep.out.find("c.lsv: 3 revs rewritten as gzip, and the manifest re-stamped, in "), std::string::npos)
      << deep.out;
}

}  // namespace
