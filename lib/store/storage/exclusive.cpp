/*
 * Owns two kinds of open descriptor through move-only values: one carries a flock on a directory,
 * the other holds on to a regular file. A descriptor of -1 means nothing is owned, so a move
 * leaves that behind and the destructor then closes nothing. The file's device and inode are
 * recorded at opening and compared later with whatever a path names by then, while its size is
 * asked of the descriptor itself.
 */
#include "store/storage/exclusive.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

namespace loomstave_store::exclusive {

DirectoryLock DirectoryLock::take(const std::string& dir) {
  // A directory that cannot be opened is left to the reads that follow,
  // which report what is wrong with it in their own words.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return {};
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) {
      continue;
    }
    // Chosen before close, which may change errno.
    const State state = errno == EWOULDBLOCK ? State::Busy : State::Unavailable;
    ::close(fd);
    return DirectoryLock(-1, state);
  }
  return DirectoryLock(fd, State::Held);
}

// The source is left Unavailable, so only the value that has the descriptor still reports Held.
DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), state_(std::exchange(other.state_, State::Unavailable)) {}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
  if (this != &other) {
    // Closing first gives up a lock this value already held.
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
    state_ = std::exchange(other.state_, State::Unavailable);
  }
  return *this;
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

IoResult<KeptFile> KeptFile::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  struct stat st {};
  // Asked of the descriptor, not the path, so the type and identity belong to the file actually
  // opened.
  if (::fstat(fd, &st) != 0) {
    IoError error = IoError::from_errno(errno);
    ::close(fd);
    return std::unexpected(std::move(error));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(IoError::invalid_input("not a regular file"));
  }
  return KeptFile(fd, st.st_dev, st.st_ino);
}

KeptFile::KeptFile(KeptFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), device_(other.device_), inode_(other.inode_) {}

KeptFile& KeptFile::operator=(KeptFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
    device_ = other.device_;
    inode_ = other.inode_;
  }
  return *this;
}

KeptFile::~KeptFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool KeptFile::named_by(const std::string& path) const {
  struct stat st {};
  // Inode numbers repeat across file systems, so the device must match too. The open descriptor
  // keeps the inode from being reused for another file meanwhile.
  return ::stat(path.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
}

IoResult<std::uint64_t> KeptFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return static_cast<std::uint64_t>(st.st_size);
}

IoResult<void> KeptFile::link_to(const std::string& path) const {
  const std::string self = fmt::format("/proc/self/fd/{}", fd_);
  // The /proc entry is itself a symbolic link; without AT_SYMLINK_FOLLOW the call would try to
  // link that entry instead of the open file.
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

}  // namespace loomstave_store::exclusive
