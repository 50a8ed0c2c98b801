// Bench-only helper for the anchor programs: reads a whole file into one
// buffer that is reused from file to file, so that timing many files measures
// the library's work and not a fresh allocation (and its page faults) per
// file. `slack` zero bytes follow the content (simdjson reads past the end).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>

namespace loomstave_bench {

class WholeFile {
 public:
  explicit WholeFile(std::size_t slack = 0) : slack_(slack) {}

  // Reads `path`; false (with a message on stderr) when it cannot.
  bool load(const char* path) {
    errno = 0;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(path);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (errno == 0) errno = EINVAL;
      ::close(fd);
      return fail(path);
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    reserve(size);
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::read(fd, data_.get() + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        return fail(path);
      }
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    size_ = size;
    std::memset(data_.get() + size_, 0, slack_);
    return true;
  }

  [[nodiscard]] const unsigned char* data() const { return data_.get(); }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  void reserve(std::size_t size) {
    if (size + slack_ <= capacity_) return;
    capacity_ = (size + slack_) + (size + slack_) / 4;
    data_.reset(new unsigned char[capacity_]);
  }
  static bool fail(const char* path) {
    std::fprintf(stderr, "%s: cannot read: %s\n", path, std::strerror(errno));
    return false;
  }

  std::size_t slack_;
  std::unique_ptr<unsigned char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

}  // namespace loomstave_bench
