/*
 * Builds the store's errors, each from a kind, an errno and a text. Errors the store makes itself
 * carry errno 0, except those about exhausted resources, which keep a real errno so that
 * exhausted() recognizes them.
 */
#include "store/storage/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace loomstave_store {

IoError IoError::from_errno(int errnum) {
  Kind kind = Kind::Os;
  if (errnum == ENOENT) {
    kind = Kind::NotFound;
  } else if (errnum == EAGAIN) {
    kind = Kind::WouldBlock;
  }
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  // The text is copied into the error, so it does not depend on buf after the return.
  return IoError(kind, errnum, text);
}

// Shares its kind with from_errno(ENOENT), but the errno and text differ, so the two compare
// unequal.
IoError IoError::not_found() { return IoError(Kind::NotFound, 0, "entity not found"); }
IoError IoError::invalid_input(std::string text) { return IoError(Kind::InvalidInput, 0, std::move(text)); }
IoError IoError::invalid_data(std::string text) { return IoError(Kind::InvalidData, 0, std::move(text)); }
IoError IoError::write_zero() { return IoError(Kind::WriteZero, 0, "failed to write whole buffer"); }
IoError IoError::would_block() {
  return IoError(Kind::WouldBlock, 0, "this storage is read as if it were ready, and it was not");
}
IoError IoError::other(std::string text) { return IoError(Kind::Other, 0, std::move(text)); }
IoError IoError::too_large(std::string text) { return IoError(Kind::TooLarge, 0, std::move(text)); }
IoError IoError::not_a_container(std::string text) { return IoError(Kind::NotAContainer, 0, std::move(text)); }

IoError IoError::out_of_memory() {
  return IoError(Kind::Other, ENOMEM,
                 "out of memory: this run needs more memory than the process may have (see ulimit -v)");
}

IoError IoError::run_exhausted(const IoError& cause) {
  switch (cause.os_error()) {
    case EMFILE:
      return IoError(Kind::Other, EMFILE, "too many open files: the process may open no more (see ulimit -n)");
    case ENFILE: return IoError(Kind::Other, ENFILE, "too many open files in the system");
    case ENOMEM: return out_of_memory();
    // ENOBUFS arrives here and keeps its errno, with the cause's text after the prefix.
    default: return IoError(Kind::Other, cause.os_error(), "out of resources: " + cause.display());
  }
}

// Looks at the errno alone: out_of_memory() counts although its kind is Other.
bool IoError::exhausted() const noexcept {
  return errno_ == ENOMEM || errno_ == EMFILE || errno_ == ENFILE || errno_ == ENOBUFS;
}

}  // namespace loomstave_store
