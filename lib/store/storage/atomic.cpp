/*
 * Replaces a file's content by filling a temporary in the same directory, flushing it and renaming
 * it over the target, then flushing the directory so that the new name lasts too. The data is
 * synced before the rename, so that a crash does not leave the target's name on content that never
 * reached the disk. Once the temporary is named, every failure takes one cleanup path that closes
 * what is still open and unlinks that name.
 */
#include "store/storage/atomic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "store/storage/path.hpp"
#include "store/text.hpp"

namespace loomstave_store {
namespace {

IoError last_error() { return IoError::from_errno(errno); }

IoResult<void> write_all(int fd, loomstave_doc::ByteView bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // A count above SSIZE_MAX would not fit write's signed result, so longer input goes out in
    // several calls.
    const std::size_t chunk = left < static_cast<std::size_t>(SSIZE_MAX) ? left : static_cast<std::size_t>(SSIZE_MAX);
    ssize_t put = ::write(fd, p, chunk);
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(last_error());
    }
    // Without this check a write that takes nothing would repeat forever.
    if (put == 0) {
      return std::unexpected(IoError::write_zero());
    }
    // A short write, say 4096 of 10000 bytes, leaves 5904 for the next round.
    p += put;
    left -= static_cast<std::size_t>(put);
  }
  return {};
}

}  // namespace

IoResult<void> sync_directory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(last_error());
  }
  if (::fsync(fd) != 0) {
    // Built before close, which may overwrite errno.
    IoError error = last_error();
    ::close(fd);
    return std::unexpected(std::move(error));
  }
  if (::close(fd) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

IoResult<void> write_atomically(const std::string& path, loomstave_doc::ByteView bytes) {
  // 1. Resolve the target, so a link at it is followed and kept.
  std::string target = path;
  {
    // A path that does not resolve, such as that of a file yet to be created, is used as given.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (resolved) {
      target = resolved.get();
    }
  }
  // 2. The file name to write.
  std::optional<std::string_view> file = path::file_name(target);
  if (!file) {
    return std::unexpected(IoError::invalid_input(fmt::format("{} names no file to write", lossy_utf8(target))));
  }
  // 3. The temporary beside it.
  std::string temp = path::with_file_name(target, fmt::format(".{}.tmp", *file));

  int fd = -1;
  // The error arrives already built, so close and unlink cannot alter it.
  auto fail = [&](IoError error) -> IoResult<void> {
    if (fd >= 0) {
      ::close(fd);
    }
    ::unlink(temp.c_str());  // whether this works does not matter
    return std::unexpected(std::move(error));
  };

  // 4. Never follow a link at the temporary name: one planted there would
  // otherwise have its destination truncated.
  fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    return fail(last_error());
  }
  // 5.
  if (IoResult<void> written = write_all(fd, bytes); !written) {
    return fail(std::move(written.error()));
  }
  // 6.
  if (::fsync(fd) != 0) {
    return fail(last_error());
  }
  // 7.
  const int closed = ::close(fd);
  // Cleared before the check, so that fail does not close the same number twice.
  fd = -1;
  if (closed != 0) {
    return fail(last_error());
  }
  // 8.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return fail(last_error());
  }
  // 9. Make the rename durable.
  std::optional<std::string_view> up = path::parent(target);
  std::string dir = up && !up->empty() ? std::string(*up) : std::string(".");
  // The target already has the new content here: an error means it may not survive a crash.
  if (IoResult<void> synced = sync_directory(dir); !synced) {
    return fail(std::move(synced.error()));
  }
  return {};
}

}  // namespace loomstave_store
