// File descriptors: the one owner type the directory backend and the command
// line share, and the write loop every descriptor is written through.
#pragma once

#include <string_view>
#include <utility>

#include "doc/bytes.hpp"
#include "store/storage/io_error.hpp"

namespace loomstave_store {

// An open descriptor, closed by its owner. Move-only; -1 holds nothing.
class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Closes quietly: a close whose error matters goes through close().
  ~Fd();

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool open() const noexcept { return fd_ >= 0; }
  // Closes now and says whether the system reported an error (a write that
  // failed late, on some file systems). The descriptor is gone either way.
  [[nodiscard]] IoResult<void> close();

 private:
  int fd_ = -1;
};

// The error of the system call that just failed (errno).
[[nodiscard]] IoError last_error();

// Writes every byte to the descriptor: goes on after a partial write or an
// interrupted call; a write that takes nothing is the write-zero error.
[[nodiscard]] IoResult<void> write_all(int fd, loomstave_doc::ByteView bytes);
[[nodiscard]] IoResult<void> write_all(int fd, std::string_view bytes);

}  // namespace loomstave_store
