// The one input/output error of the store: a kind, the operating system's
// errno when the error came from it, and the display text.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace loomstave_store {

class IoError {
 public:
  enum class Kind { NotFound, InvalidInput, InvalidData, WriteZero, WouldBlock, TooLarge, NotAContainer, Other, Os };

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
  // A file refused for its size before it is read (the caller's text).
  static IoError too_large(std::string text);
  // A container could not be opened: the container error's own text.
  static IoError not_a_container(std::string text);
  // The error of a run that could not have the memory it needed, even on one
  // thread: "out of memory: this run needs more memory than the process may
  // have (see ulimit -v)", errno ENOMEM.
  static IoError out_of_memory();
  // The same for what `cause` ran out of, when exhausted(): out_of_memory(),
  // "too many open files: the process may open no more (see ulimit -n)",
  // "too many open files in the system", or "out of resources: {cause}".
  static IoError run_exhausted(const IoError& cause);

  // Whether the error says the process ran out of something it may have
  // (memory, descriptors, kernel buffers) rather than anything about what it
  // was reading: ENOMEM, EMFILE, ENFILE, ENOBUFS. Such an error means fewer
  // threads first, and on one thread an error of the whole run.
  [[nodiscard]] bool exhausted() const noexcept;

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
