/*
 * Closes owned descriptors and pushes whole buffers through write(2). Moving from an Fd or closing
 * it sets it to -1, which the destructor takes as nothing to do. Failed system calls are turned
 * into errors through last_error, which has to run before another call can change errno.
 */
#include "store/storage/fd.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

namespace loomstave_store {

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this check a self-move would close the descriptor.
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

IoResult<void> Fd::close() {
  if (fd_ < 0) {
    return {};
  }
  // The descriptor is released whatever close says (on Linux even EINTR
  // releases it), so it is never closed twice.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

IoError last_error() { return IoError::from_errno(errno); }

IoResult<void> write_all(int fd, loomstave_doc::ByteView bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const std::size_t chunk = left < static_cast<std::size_t>(SSIZE_MAX) ? left : static_cast<std::size_t>(SSIZE_MAX);
    const ssize_t put = ::write(fd, p, chunk);
    if (put < 0) {
      if (errno == EINTR) {
        // Nothing was taken, so the same chunk is tried again.
        continue;
      }
      return std::unexpected(last_error());
    }
    // Retrying on zero could loop forever, as `left` would not shrink.
    if (put == 0) {
      return std::unexpected(IoError::write_zero());
    }
    p += put;
    left -= static_cast<std::size_t>(put);
  }
  return {};
}

IoResult<void> write_all(int fd, std::string_view bytes) {
  return write_all(fd, loomstave_doc::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace loomstave_store
