// What the directory backend does with each kind of file where it expects a
// regular one, through each way it reads: whole, whole under a bound, and
// streamed. The kinds that could hang or fill memory when mishandled (a FIFO,
// /dev/zero) are tried through the built binary, under a time-out, in
// tests/cli/file_kinds_test.cpp.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "doc/hash.hpp"
#include "store/manifest/record.hpp"
#include "store/storage/native.hpp"
#include "store/storage/storage.hpp"
#include "support/run.hpp"

namespace {

using loomstave_store::Bytes;
using loomstave_store::ByteView;
using loomstave_store::Entry;
using loomstave_store::IoError;
using loomstave_store::IoResult;
using loomstave_store::Native;
using loomstave_store::ReadLimit;
using loomstave_store::ready_now;
using loomstave_test::TempDir;

std::string text(ByteView b) { return {b.begin(), b.end()}; }

// What one way of reading gave: the bytes, "absent", or the error's text.
std::string shown(const IoResult<std::optional<Bytes>>& read) {
  if (!read) return "error: " + read.error().display();
  return *read ? text(**read) : "absent";
}

// The same for a stream, whose blocks are joined.
std::string streamed(const Native& storage, const Entry& entry, std::size_t* largest = nullptr) {
  std::string joined;
  auto done = ready_now(storage.stream(entry, [&](ByteView block) {
    joined += text(block);
    if (largest != nullptr && block.size() > *largest) *largest = block.size();
  }));
  if (!done) return "error: " + done.error().display();
  return *done ? joined : "absent";
}

// This process's peak resident memory so far, in KiB.
long peak_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Binds a Unix socket at `path`; the descriptor stays open for the test.
int bind_socket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  EXPECT_LT(path.size(), sizeof address.sun_path);
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  return fd;
}

TEST(FileKinds, EveryReadRefusesWhatIsNotARegularFile) {
  TempDir dir;
  loomstave_test::write_file(dir / "file", "abc");
  ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0777), 0);
  ASSERT_EQ(::symlink("/dev/null", (dir / "null").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  const int socket = bind_socket(dir / "socket");

  const std::string refused = "error: not a regular file";
  const struct {
    const char* entry;
    std::string read;  // also what a stream joins to
  } cases[] = {
      {"file", "abc"},
      {"link", "abc"},  // a link is followed to what it names
      {"missing", "absent"},
      {"dangling", "absent"},
      {"dir", "error: Is a directory"},  // the system's own error, as ever
      {"null", refused},                 // a device, behind a link
      {"socket", refused},               // which cannot even be opened
  };
  const Native storage(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(shown(ready_now(storage.read(Entry(c.entry)))), c.read);
    EXPECT_EQ(shown(ready_now(storage.read(Entry(c.entry), ReadLimit{3, IoError::other("too big")}))), c.read);
    EXPECT_EQ(streamed(storage, Entry(c.entry)), c.read);
  }
  ::close(socket);

  // The refusal is an invalid-input error, carrying no errno.
  auto device = ready_now(storage.read(Entry("null")));
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error(), loomstave_store::not_a_regular_file());
  EXPECT_EQ(device.error().kind(), IoError::Kind::InvalidInput);
  EXPECT_EQ(device.error().os_error(), 0);
  auto directory = ready_now(storage.read(Entry("dir")));
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), IoError::from_errno(EISDIR));
}

TEST(FileKinds, BoundedReadRefusesFromTheSizeAlone) {
  TempDir dir;
  loomstave_test::write_file(dir / "four", "abcd");
  // 1 GiB that costs no disk: refused from its size, it never reaches this
  // process's memory.
  loomstave_test::write_file(dir / "sparse", "");
  ASSERT_EQ(::truncate((dir / "sparse").c_str(), std::int64_t{1} << 30), 0);
  const Native storage(dir.path());
  const ReadLimit limit{4, IoError::invalid_data("beyond four")};
  EXPECT_EQ(shown(ready_now(storage.read(Entry("four"), limit))), "abcd");
  EXPECT_EQ(shown(ready_now(storage.read(Entry("four"), ReadLimit{3, limit.beyond}))), "error: beyond four");
  const long before = peak_kib();
  EXPECT_EQ(shown(ready_now(storage.read(Entry("sparse"), limit))), "error: beyond four");
  EXPECT_LT(peak_kib(), before + 256 * 1024);
  // A file reporting no size (as under /proc) is refused once it has grown
  // past the bound while it is read.
  auto proc = loomstave_store::read_file("/proc/self/status", ReadLimit{16, limit.beyond});
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().display(), "beyond four");
  auto whole = loomstave_store::read_file("/proc/self/status");
  ASSERT_TRUE(whole);
  EXPECT_GT(whole->size(), 16u);
}

TEST(FileKinds, StreamShowsEveryByteInBoundedBlocks) {
  TempDir dir;
  // Several blocks and a partial last one, of bytes that differ from block to
  // block so that a lost, repeated or reordered block shows.
  std::string bytes(std::size_t{5} << 19, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  bytes += "tail";
  loomstave_test::write_file(dir / "big", bytes);
  loomstave_test::write_file(dir / "small", "one block");
  loomstave_test::write_file(dir / "empty", "");
  const Native storage(dir.path());
  std::size_t largest = 0;
  EXPECT_TRUE(streamed(storage, Entry("big"), &largest) == bytes);
  EXPECT_EQ(largest, std::size_t{1} << 20);
  EXPECT_EQ(streamed(storage, Entry("small")), "one block");
  EXPECT_EQ(streamed(storage, Entry("empty")), "");

  // Hashed as it streams, the file has the digest b3sum gives it.
  loomstave_doc::Blake3 hasher;
  auto done = ready_now(storage.stream(Entry("big"), [&](ByteView block) { hasher.update(block); }));
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
  EXPECT_EQ(loomstave_store::Digest{hasher.finalize()}.display(), loomstave_test::b3sum(bytes));
}

}  // namespace
