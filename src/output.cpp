#include "output.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "cli.hpp"
#include "escape.hpp"
#include "render.hpp"
#include "store/storage/fd.hpp"
#include "store/text.hpp"

namespace cli {
namespace {

using loomstave_store::IoError;

// Writes all of the bytes to the descriptor; the error of the call that
// failed, if one did.
std::optional<IoError> write_all(int fd, std::string_view bytes) {
  auto written = loomstave_store::write_all(fd, bytes);
  if (!written) return std::move(written.error());
  return std::nullopt;
}

[[noreturn]] void fail(const WriteFailure& failure);

// Whether a status line (the progress line) shows on standard error. Like
// the buffer below, state of the process's streams, which are process-wide.
bool status_shown = false;

// Erases the status line and returns the cursor to where the line began, so
// that whatever comes next lands where it would have without the line.
void erase_status() {
  if (!status_shown) return;
  status_shown = false;
  if (auto error = write_all(STDERR_FILENO, "\r\x1b[K")) fail(WriteFailure{Stream::err, std::move(*error)});
}

// Ends the process for a stream that failed. _exit, not exit: nothing of
// ours is left to flush, and exit's handlers (the logger's among them) could
// write to the failed stream again.
[[noreturn]] void fail(const WriteFailure& failure) {
  if (status_shown && failure.stream == Stream::out) {
    status_shown = false;
    (void)write_all(STDERR_FILENO, "\r\x1b[K");
  }
  if (failure.error.os_error() != EPIPE && failure.stream == Stream::out) {
    // Whether this reaches standard error or not, the status is the same.
    (void)write_all(STDERR_FILENO, failure.display() + "\n");
  }
  _exit(1);
}

// Standard output's buffer. A write that would overflow it sends the
// buffer first; a text larger than the buffer goes out directly.
class OutBuffer {
 public:
  static constexpr std::size_t kCapacity = 64 * 1024;

  void append(std::string_view text) {
    if (buffer_.size() + text.size() > kCapacity) {
      send();
      if (text.size() >= kCapacity) {
        out(text);
        return;
      }
    }
    if (buffer_.capacity() < kCapacity) buffer_.reserve(kCapacity);
    buffer_.append(text);
  }

  void send() {
    if (buffer_.empty()) return;
    out(buffer_);  // returns only once all of it is written
    buffer_.clear();
  }

 private:
  static void out(std::string_view text) {
    erase_status();
    if (auto error = write_all(STDOUT_FILENO, text)) fail(WriteFailure{Stream::out, std::move(*error)});
  }

  std::string buffer_;
};

OutBuffer& out_buffer() {
  static OutBuffer buffer;
  return buffer;
}

}  // namespace

std::string WriteFailure::display() const {
  return fmt::format("{} could not be written: {}", stream == Stream::out ? "standard output" : "standard error",
                     error.display());
}

void write(Stream stream, std::string_view text) {
  if (stream == Stream::out) {
    out_buffer().append(text);
    return;
  }
  // Standard output is complete up to here before standard error goes on.
  out_buffer().send();
  erase_status();
  if (auto error = write_all(STDERR_FILENO, text)) fail(WriteFailure{Stream::err, std::move(*error)});
}

void flush() { out_buffer().send(); }

void show_status(std::string_view text) {
  out_buffer().send();
  std::string line = "\r";
  line += text;
  line += "\x1b[K";  // the rest of a longer line drawn before
  if (auto error = write_all(STDERR_FILENO, line)) fail(WriteFailure{Stream::err, std::move(*error)});
  status_shown = true;
}

void finish(int status) {
  flush();
  erase_status();
  std::exit(status);
}

std::string as_shown(Stream stream, std::string_view text) {
  const int fd = stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO;
  if (isatty(fd) == 1) return escape_controls(text);
  return std::string(text);
}

void print_lines(const std::vector<std::string>& lines) {
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  for (const std::string& line : lines) {
    write(Stream::out, terminal ? escape_controls(line) : line);
    write(Stream::out, "\n");
  }
}

void print_report(const loomstave_store::dump::Report& report) { write(Stream::err, render(report) + "\n"); }

void print_failure(std::string_view container, std::string_view text) {
  write(Stream::err, as_shown(Stream::err, fmt::format("{}: {}", display_path(container), text)) + "\n");
}

std::string display_path(std::string_view path) { return loomstave_store::lossy_utf8(path); }

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  const std::uint64_t ns = elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
  std::uint64_t unit = 1;
  std::string_view suffix = "ns";
  if (ns >= 1'000'000'000) {
    unit = 1'000'000'000, suffix = "s";
  } else if (ns >= 1'000'000) {
    unit = 1'000'000, suffix = "ms";
  } else if (ns >= 1'000) {
    unit = 1'000, suffix = "\u00b5s";
  }
  // Half up on everything below the tenths; a carry stays in this unit.
  std::uint64_t whole = ns / unit;
  std::uint64_t tenths = ((ns % unit) * 10 + unit / 2) / unit;
  if (tenths == 10) ++whole, tenths = 0;
  return fmt::format("{}.{}{}", whole, tenths, suffix);
}

}  // namespace cli
