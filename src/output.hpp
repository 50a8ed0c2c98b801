// The output rules the three command functions and the parser share: how
// text reaches the two streams, how a failure of the store call and a
// diagnostic report are printed, and how the process ends.
//
// Everything the program prints goes through write(), so that a stream that
// cannot be written ends the command at once:
//   - standard output fails (ENOSPC, EIO, /dev/full, ...): one line on
//     standard error, "standard output could not be written: {reason}", and
//     exit status 1;
//   - standard error fails: exit status 1 and nothing else (there is nowhere
//     left to say it);
//   - a closed pipe on either stream (`loomstave log C | head -1`): the
//     kernel's SIGPIPE ends the process at the write, as it ends `cat` or
//     `git log`. SIGPIPE keeps its default disposition on purpose: the shell
//     then sees a reader that went away (status 141), not a failure of ours,
//     and nothing more is computed for a reader that is gone. Only when the
//     parent started us with SIGPIPE ignored does the write see EPIPE; then
//     the process exits 1 without a message, for the same reason.
// What was written before the failure stays written. Standard output is
// buffered here and flushed before anything goes to standard error and at
// the end, so the exit status is decided only once every byte is out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/dump/listing.hpp"
#include "store/storage/io_error.hpp"

namespace cli {

enum class Stream { out, err };

// A stream that could not be written, and the system's reason.
struct WriteFailure {
  Stream stream;
  loomstave_store::IoError error;

  // "standard output could not be written: {}" | "standard error could not be written: {}"
  [[nodiscard]] std::string display() const;
};

// Writes the text to the stream: standard output through the buffer,
// standard error at once (after standard output's buffer). A failure ends
// the process as described above; the call returns only on success.
void write(Stream stream, std::string_view text);

// Writes standard output's buffer out (a failure ends the process).
void flush();

// Shows the text as the status line (the progress line) on standard error,
// in place of the one shown before. The line is erased before anything else
// is written to either stream, and at the end.
void show_status(std::string_view text);

// Flushes standard output, erases the status line, and exits with the status
// (or with 1 when a write fails).
[[noreturn]] void finish(int status);

// The text as a stream shows it: on a terminal with its control characters
// escaped (escape.hpp), as labels are in the log, so that a path or a name
// from a container cannot drive the terminal; elsewhere as it is.
std::string as_shown(Stream stream, std::string_view text);

// Each line with a line feed, in order, on standard output (as shown there).
void print_lines(const std::vector<std::string>& lines);

// The rendered report and a line feed on standard error, once standard
// output is complete.
void print_report(const loomstave_store::dump::Report& report);

// "{path}: {text}\n" on standard error (as shown there): how a command
// prints a failure of its store call.
void print_failure(std::string_view container, std::string_view text);

}  // namespace cli
