// The engine of `log`: the manifest read and walked, and the commit log
// lines of its verified rows written in order, with at most one report for
// how the walk ended.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "doc/bytes.hpp"
#include "store/dump/listing.hpp"
#include "store/manifest/history.hpp"
#include "store/storage/any.hpp"
#include "store/storage/io_error.hpp"

namespace loomstave_store::dump {

// Where the log's lines go.
struct LogSink {
  // Called on the calling thread with each block of finished lines (each
  // with its line feed), in file order.
  std::function<void(std::string_view)> write;
  // When set, each author, label and tag name passes through it before the
  // lines are laid out, so that the columns fit the text as shown (the
  // command escapes control characters for a terminal). Called from any of
  // the engine's threads.
  std::function<std::string(std::string_view)> shown;
  // When set, called on the calling thread with how the walk ended, before
  // the report is made of it (for callers that tell the ending by its kind).
  std::function<void(const Scan::End&)> ended;
};

// The bytes of manifest text the log reads as one piece of work; the log is
// the same for any piece size (tests set it small).
inline constexpr std::size_t kLogChunk = std::size_t{1} << 20;

// Which lines the log shows: those every filter set admits, then of those
// the first or the last `first`/`last`. The chain is walked and checked over
// the whole manifest whatever is shown, and the columns are as wide as the
// lines shown need.
struct LogSelection {
  // The row's time lies at or after since->from, at or before until->to; a
  // row whose time the log shows empty lies in no span.
  std::optional<history::When> since;
  std::optional<history::When> until;
  // The author's name (as stored) contains this text, byte for byte.
  std::optional<std::string> author;
  // The rev carries this tag (trimmed) at the end of the history.
  std::optional<std::string> tag;
  std::optional<std::size_t> first;
  std::optional<std::size_t> last;

  [[nodiscard]] bool any() const noexcept { return since || until || author || tag || first || last; }
};

// How the log runs. The output and the report are the same for any number
// of threads and any chunk size.
struct LogOptions {
  std::size_t threads = 1;
  history::Zone zone = history::Zone::utc();  // of the times the lines show
  std::size_t chunk = kLogChunk;
  // Each line a JSON object (history::append_json_line) in place of the
  // text columns.
  bool json = false;
  LogSelection select;
};

// The log of a manifest text, written to `sink`: the rows are read and their
// digests computed a chunk of lines at a time on the threads, the chain
// checked and the history folded in file order, and the lines laid out a
// chunk at a time and written in order. Returns the walk's report; `source`
// hands over the whole text as a string when one needs it. Fails only when
// the run cannot have the memory it needs, even on one thread.
IoResult<std::optional<Report>> write_log(std::string name, std::string_view text,
                                          const std::function<std::string()>& source, const LogSink& sink,
                                          const LogOptions& options);
// The same over the manifest of a container, which streams through buffers
// of a chunk each while the rows are read (on one thread, each chunk as soon
// as its lines are in), so that only what the lines show is held; a walk that
// ends in a report (or a text that is not UTF-8, which never walks clean) is
// read again whole before anything is written. Fails when the manifest
// cannot be read as text, or the memory, descriptors or threads it needs
// cannot be had even on one thread (nothing is written then).
IoResult<std::optional<Report>> write_log(AnyStorage& storage, const LogSink& sink, const LogOptions& options);

// The log gathered as lines, from a manifest text under its location text
// (the bytes form must hold UTF-8, as manifest_bytes_from checks).
IoResult<Listing> log_listing(std::string name, std::string text, const LogOptions& options = {});
IoResult<Listing> log_listing(std::string name, Bytes text, const LogOptions& options = {});

// The engine of `log`: reads and walks the manifest and returns the commit log
// lines with at most one report. Fails only when the manifest cannot be read
// as text.
IoResult<Listing> dump(AnyStorage& storage, const LogOptions& options = {});

}  // namespace loomstave_store::dump
