// What each command says when a container file is not a regular file, cannot
// be opened, or is a rev far larger than any document: through the built
// binary, each run under the process runner's generous time-out, since a FIFO
// that were waited on would hang it (the time-out only turns a hang into a
// failure; nothing is timed).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/revs/revs.hpp"
#include "support/container_builder.hpp"
#include "support/paths.hpp"
#include "support/run.hpp"

namespace {

using loomstave_test::ArtFormat;
using loomstave_test::ContainerBuilder;
using loomstave_test::Outcome;
using loomstave_test::TempDir;

constexpr const char* kNobody[] = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

// Runs the built loomstave with a time-out far beyond any of these runs; as
// the unprivileged user when `unprivileged` and this is root (who reads any
// file), as is otherwise.
Outcome guarded(const std::vector<std::string>& args, bool unprivileged = false) {
  std::vector<std::string> argv;
  if (unprivileged && ::geteuid() == 0) argv.assign(std::begin(kNobody), std::end(kNobody));
  argv.push_back(loomstave_test::binary_path());
  argv.insert(argv.end(), args.begin(), args.end());
  loomstave_test::RunOptions options;
  options.timeout = std::chrono::seconds(300);
  Outcome outcome = loomstave_test::run(argv, options);
  EXPECT_FALSE(outcome.timed_out) << "hung: " << args.front();
  return outcome;
}

// Why files cannot be made unreadable for this run, or empty when they can:
// root cannot lose the right to read, so the commands run as nobody.
std::string unreadable_unavailable() {
  if (::geteuid() != 0) return {};
  std::vector<std::string> argv(std::begin(kNobody), std::end(kNobody));
  argv.push_back("true");
  const Outcome probe = loomstave_test::run(argv);
  if (probe.status == 0) return {};
  return "running as root, and setpriv cannot drop to uid 65534: " + probe.err;
}

enum class Kind { Fifo, DevZero, Directory, Unreadable };

struct KindCase {
  Kind kind;
  const char* what;
  const char* reason;  // the error's text in every message
};

constexpr KindCase kRefused[] = {
    {Kind::Fifo, "a FIFO", "not a regular file"},
    {Kind::DevZero, "a link to /dev/zero", "not a regular file"},
    {Kind::Directory, "a directory", "Is a directory"},
};
constexpr KindCase kUnreadable = {Kind::Unreadable, "unreadable", "Permission denied"};

// Puts a file of the kind where the file at `path` was.
void make(Kind kind, const std::string& path) {
  if (kind == Kind::Unreadable) {
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    return;
  }
  ASSERT_EQ(::unlink(path.c_str()), 0);
  switch (kind) {
    case Kind::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); break;
    case Kind::DevZero: ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); break;
    case Kind::Directory: ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); break;
    case Kind::Unreadable: break;
  }
}

// A sound container of three revs, the third placing one artwork.
struct Board {
  TempDir dir;
  ContainerBuilder b{dir / "board.lsv"};
  std::string art;

  Board() {
    // Open to the unprivileged user, as a container shared with others is.
    EXPECT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    art = b.asset("<svg>art</svg>", ArtFormat::Svg);
    b.edit().edit({}, R"({"version":3,"name":"two"})");
    b.edit({}, fmt::format(R"({{"version":3,"blocks":{{"b1":{{}}}},"images":{{"i1":{{"owner":"b1","asset":"{}"}}}}}})",
                           art));
    b.write();
  }
  [[nodiscard]] std::string root() const { return dir / "board.lsv"; }
  [[nodiscard]] std::string manifest() const { return root() + "/manifest.jsonl"; }
  [[nodiscard]] std::string rev(std::uint64_t n) const { return root() + "/" + ContainerBuilder::rev_entry(n); }
  [[nodiscard]] std::string asset() const { return root() + "/assets/" + art + ".svg"; }
  [[nodiscard]] std::string summary() const {
    return fmt::format("{}: 3 of 3 rows verified \u2014 every chain link", manifest());
  }
};

// Each command on a container whose manifest, one rev or one artwork file is
// of the kind: every message keeps the frame of that file's read failure, the
// reason its only change, and nothing waits.
void check_kind(const KindCase& c, bool unprivileged) {
  SCOPED_TRACE(c.what);
  const std::string reason = c.reason;
  {
    SCOPED_TRACE("manifest");
    Board board;
    make(c.kind, board.manifest());
    const struct {
      const char* command;
      std::string err;
    } commands[] = {
        {"log", board.root() + ": " + reason + "\n"},
        {"verify", board.root() + ": " + reason + "\n"},
        {"migrate", board.root() + ": the manifest could not be read: " + reason + "\n"},
    };
    for (const auto& command : commands) {
      SCOPED_TRACE(command.command);
      const Outcome run = guarded({command.command, board.root()}, unprivileged);
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, command.err);
    }
  }
  {
    SCOPED_TRACE("rev");
    Board board;
    make(c.kind, board.rev(2));
    const std::string fault = "rev 2's copy could not be read: " + reason;
    const Outcome run = guarded({"verify", board.root()}, unprivileged);
    EXPECT_EQ(run.status, 1) << run.err;
    const std::vector<std::string> lines = loomstave_test::lines_in(run.out);
    ASSERT_EQ(lines.size(), 4u) << run.out;
    EXPECT_EQ(lines[0], board.summary());
    EXPECT_EQ(lines[1], "head " + board.b.head());
    EXPECT_EQ(lines[2], fault);
    EXPECT_TRUE(lines[3].starts_with("in ")) << lines[3];
    EXPECT_EQ(run.err, "  \u00d7 " + fault + "\n");
  }
  {
    SCOPED_TRACE("asset");
    Board board;
    make(c.kind, board.asset());
    const Outcome run = guarded({"verify", board.root()}, unprivileged);
    EXPECT_EQ(run.status, 1) << run.err;
    const std::vector<std::string> lines = loomstave_test::lines_in(run.out);
    ASSERT_EQ(lines.size(), 4u) << run.out;
    EXPECT_EQ(lines[2], "3 rev files hold the bytes their rows name");
    EXPECT_EQ(run.err, fmt::format("  \u00d7 the document places artwork the container no longer holds: {}/assets/{} "
                                   "({})\n",
                                   board.root(), board.art, reason));
  }
}

TEST(FileKinds, RefusedAtOnceInTheFrameOfTheFilesReadFailure) {
  for (const KindCase& c : kRefused) check_kind(c, false);
}

TEST(FileKinds, UnreadableFilesAreNamedWithTheSystemsReason) {
  const std::string unavailable = unreadable_unavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  check_kind(kUnreadable, true);
}

// A rev one byte larger than the gzip form of the largest document can be:
// sparse, so it costs no disk. Its stamp is taken as it streams, in bounded
// memory, giving its Mismatched line like any other rev; when its row names
// that stamp, reading it as a document is refused from its size alone, with
// the decompression bound's text, and it is never read whole.
TEST(FileKinds, RevBeyondTheBoundIsStampedStreamingAndRefusedUnread) {
  TempDir scratch;
  const std::uint64_t size = loomstave_store::revs::max_stored(loomstave_store::layout::kMaxContent) + 1;
  const std::string huge = scratch / "huge";
  loomstave_test::write_file(huge, "");
  ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(size)), 0);
  const Outcome summed = loomstave_test::run({"b3sum", "--no-names", huge});
  ASSERT_EQ(summed.status, 0) << summed.err;
  const std::string stamp = summed.out.substr(0, 64);

  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "its stamp named" : "another stamp named");
    TempDir dir;
    ContainerBuilder b(dir / "board.lsv");
    loomstave_test::Commit commit;
    if (named) commit.hash = stamp;
    b.edit(commit);
    b.write();
    const std::string rev = dir / ("board.lsv/" + ContainerBuilder::rev_entry(1));
    const std::string written = ContainerBuilder::blake3_hex(loomstave_test::read_file(rev));
    ASSERT_EQ(::unlink(rev.c_str()), 0);
    ASSERT_EQ(::link(huge.c_str(), rev.c_str()), 0);

    const Outcome run = guarded({"verify", dir / "board.lsv"});
    EXPECT_EQ(run.status, 1) << run.err;
    const std::vector<std::string> lines = loomstave_test::lines_in(run.out);
    ASSERT_EQ(lines.size(), 4u) << run.out;
    EXPECT_EQ(lines[1], "head " + b.head());
    const std::string fault =
        named ? "rev 1's copy could not be read: the decompressed document would exceed the 1 GiB limit"
              : fmt::format("rev 1's copy holds bytes that hash to {}, not {}", stamp, written);
    EXPECT_EQ(lines[2], named ? "1 rev files hold the bytes their rows name" : fault);
    EXPECT_EQ(run.err, "  \u00d7 " + fault + "\n");
    // Far below the file's 1.25 GiB: it was never held whole, to be hashed
    // or to be decoded.
    EXPECT_LT(run.max_rss_kib, 256 * 1024);
  }
}

}  // namespace
