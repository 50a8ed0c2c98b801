// The engines of the read-only commands and the diagnostics that point into
// the manifest text: `dump` (the log) here, `verify` in dump_verify.cpp.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/manifest/history.hpp"
#include "store/manifest/manifest.hpp"
#include "store/progress.hpp"
#include "store/storage/io_error.hpp"
#include "store/storage/native.hpp"
#include "store/storage/storage.hpp"

namespace loomstave_store::dump {

// One labelled byte span of a report's source text.
struct Span {
  std::size_t offset;
  std::size_t length;
  std::string label;
  friend bool operator==(const Span&, const Span&) = default;
};

// A diagnostic report for the renderer. Without a span the source fields are
// empty and the report is the message alone.
struct Report {
  std::string message;
  std::optional<Span> span;
  std::string source_name;
  std::string source;
  friend bool operator==(const Report&, const Report&) = default;
};

// What a read-only command prints: lines for standard output (no
// terminators) and at most one report, the first problem found.
struct Listing {
  std::vector<std::string> lines;
  std::optional<Report> report;
};

inline constexpr std::string_view kManifestEntry = "manifest.jsonl";
inline constexpr std::string_view kHere = "here";
inline constexpr std::string_view kUnfinishedRow =
    "the manifest ends in a row that was never finished; the editor drops it on the next open";

// The manifest's content as text, from the result of reading its entry: a
// read error unchanged; an absent entry as IoError::not_found(); bytes that
// are not UTF-8 as an invalid-data error carrying the decoder's message.
IoResult<std::string> manifest_text_from(IoResult<std::optional<Bytes>>&& read);
// The same checks, keeping the bytes as read (no copy into a string).
IoResult<Bytes> manifest_bytes_from(IoResult<std::optional<Bytes>>&& read);

// Reads "manifest.jsonl" through the storage and returns it as text (above).
template <Storage S>
IoResult<std::string> manifest_text(S& storage) {
  return manifest_text_from(ready_now(storage.read(Entry(std::string(kManifestEntry)))));
}

// A manifest diagnostic: `message`, one label "here" over
// [offset, offset + length) of `text`, the whole text as source under `name`.
// Pass the text by move when it is no longer needed: a manifest can be large.
Report report(std::string name, std::string text, std::size_t offset, std::size_t length, std::string message);

// The report for how a walk ended: none when clean; the unfinished-row
// diagnostic over the torn row to the end of the text; for a break, the
// fault's text alone over the offending line (line feed excluded).
std::optional<Report> ended(std::string name, std::string text, const Scan::End& end);

// The number of lines of a text: its line feeds, plus one when it is not
// empty and does not end in a line feed.
std::size_t line_count(std::string_view text);

// The manifest read and walked: its location text, its text and the scan.
// The common first steps of the log and of verification.
struct Walk {
  std::string name;
  std::string text;
  Scan scan;
};
Walk walk_text(std::string name, std::string text);
template <Storage S>
IoResult<Walk> walk(S& storage) {
  std::string name = storage.names(Entry(std::string(kManifestEntry)));
  auto text = manifest_text(storage);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  return walk_text(std::move(name), std::move(*text));
}

// The log of a manifest text under its location text: the commit log lines of
// the rows before the walk's end, and the walk's report. Keeps only what the
// lines show of each row. The bytes form must hold UTF-8 (as
// manifest_bytes_from checks); they are copied into a string only for a report.
Listing log_listing(std::string name, std::string text);
Listing log_listing(std::string name, Bytes text);

// Where the log's lines go, for the streaming engine below.
struct LogSink {
  // Called on the calling thread with each block of finished lines (each
  // with its line feed), in file order.
  std::function<void(std::string_view)> write;
  // When set, each author, label and tag name passes through it before the
  // lines are laid out, so that the columns fit the text as shown (the
  // command escapes control characters for a terminal). Called from any of
  // the engine's threads.
  std::function<std::string(std::string_view)> shown;
};

// The bytes of manifest text the log reads as one piece of work; the log is
// the same for any piece size (tests set it small).
inline constexpr std::size_t kLogChunk = std::size_t{1} << 20;

// The log of a manifest text, written to `sink`: the rows are read and their
// digests computed a chunk of lines at a time on `threads` threads, the chain
// checked and the history folded in file order, and the lines laid out a
// chunk at a time and written in order. Returns the walk's report; `source`
// hands over the whole text as a string when one needs it. The output and
// the report are the same for any number of threads and any chunk size.
std::optional<Report> write_log(std::string name, std::string_view text, const std::function<std::string()>& source,
                                const LogSink& sink, std::size_t threads, std::size_t chunk = kLogChunk);
// The same over the manifest of a container, which streams through buffers
// of a chunk each while the rows are read (on one thread, each chunk as soon
// as its lines are in), so that only what the lines show is held; a walk that
// ends in a report (or a text that is not UTF-8, which never walks clean) is
// read again whole before anything is written. Fails only when the manifest
// cannot be read as text (nothing is written then).
IoResult<std::optional<Report>> write_log(Native& storage, const LogSink& sink, std::size_t threads,
                                          std::size_t chunk = kLogChunk);
// log_listing on `threads` threads with pieces of `chunk` bytes.
Listing log_listing(std::string name, std::string text, std::size_t threads, std::size_t chunk);

// The engine of `log`: reads and walks the manifest and returns the commit log
// lines with at most one report. Fails only when the manifest cannot be read
// as text.
template <Storage S>
IoResult<Listing> dump(S& storage) {
  std::string name = storage.names(Entry(std::string(kManifestEntry)));
  auto text = manifest_bytes_from(ready_now(storage.read(Entry(std::string(kManifestEntry)))));
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  return log_listing(std::move(name), std::move(*text));
}
IoResult<Listing> dump(Native& storage);

// The engine of `verify` (verify.cpp), telling `progress` of its two passes
// over the revs: "stamps", then "reads". It runs on parallel::default_threads()
// threads, or on `threads`; the listing is the same for any number.
IoResult<Listing> verify(Native storage, Progress& progress = no_progress());
IoResult<Listing> verify(Native storage, Progress& progress, std::size_t threads);

}  // namespace loomstave_store::dump
