// The one input/output error of the store: a kind, the operating system's
// errno when the error came from it, and the display text.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace loomstave_store {

class IoError {
 public:
  enum class Kind { NotFound, InvalidInput, InvalidData, WriteZero, WouldBlock, Other, Os };

  // The only place errno becomes an error: kind Os (or NotFound for ENOENT,
  // WouldBlock for EAGAIN), text strerror(errnum), e.g. "No such file or directory".
  static IoError from_errno(int errnum);
  // The store's own errors.
  static IoError not_found();  // "entity not found", no errno
  static IoError invalid_input(std::string text);
  static IoError invalid_data(std::string text);
  static IoError write_zero();   // "failed to write whole buffer"
  static IoError would_block();  // "this storage is read as if it were ready, and it was not"
  static IoError other(std::string text);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // errno when the operating system made the error, else 0.
  [[nodiscard]] int os_error() const noexcept { return errno_; }
  [[nodiscard]] const std::string& display() const noexcept { return text_; }

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(Kind kind, int errnum, std::string text) : kind_(kind), errno_(errnum), text_(std::move(text)) {}
  Kind kind_;
  int errno_;
  std::string text_;
};

template <class T>
using IoResult = std::expected<T, IoError>;

}  // namespace loomstave_store
