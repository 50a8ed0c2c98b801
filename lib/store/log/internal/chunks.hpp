// The log's walk in chunks. A chunk is a run of whole lines (the last one
// may end in a torn row); each is read on its own (rows parsed, digests
// computed, the shown texts made), then committed in file order, where the
// chain is checked line by line exactly as the one-line-at-a-time walk does
// and the rows the log shows are kept. Only what the lines show is kept: a
// few numbers per row and the author's and label's texts, in one string per
// chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "store/log/log.hpp"
#include "store/manifest/history.hpp"
#include "store/manifest/manifest.hpp"

namespace loomstave_store::dump::chunks {

// What the log keeps of a row it shows.
struct Shown {
  Rev rev = 0;
  std::int64_t wall_time = 0;
  std::uint64_t touched = 0;
  RowKind kind;
  std::uint32_t author_at = 0;
  std::uint32_t author_len = 0;
  std::uint32_t author_chars = 0;
  std::uint32_t label_at = 0;
  std::uint32_t label_len = 0;
  bool by_author = true;  // the author passes the selection's author filter (if any)
};

// What a JSON line shows of a row beyond its text line: the author's id and
// the touched references (in the chunk's texts), and the row's digest.
struct JsonPart {
  std::uint32_t id_at = 0;
  std::uint32_t id_len = 0;
  bool has_id = false;
  std::uint32_t touched_at = 0;  // a JSON array of the references
  std::uint32_t touched_len = 0;
  Digest digest;
};

// A row of a chunk as read: what the chain needs, and what the log shows
// (for a tag or untag row, `label` is the tag's name as written).
struct Read {
  Digest parent;
  Digest digest;
  std::size_t length = 0;  // of the line, line feed excluded
  Shown shown;
};

struct ChunkRead {
  std::vector<Read> rows;
  std::vector<JsonPart> json;  // one per row that creates a rev, when the log is JSON
  std::string texts;           // the authors and labels of `rows`
  std::size_t end = 0;         // where the lines read end (after a line feed)
  // The line at `end` that did not parse, and its length.
  std::optional<loomstave_json::Error> failed;
  std::size_t failed_length = 0;
  bool torn = false;   // bytes after the last line feed, from `end` to `to`
  std::size_t to = 0;  // where the chunk ends
};

// The chunk edges: each chunk ends right after a line feed, the last at the
// end of the text.
std::vector<std::size_t> chunk_edges(std::string_view text, std::size_t chunk);

// Reads the lines of text[from, to); for a JSON log, keeps the JSON parts
// too; with an author filter, marks whose author passes it.
ChunkRead read_chunk(std::string_view text, std::size_t from, std::size_t to, const LogSink& sink,
                     const LogOptions& options);

// The rows the log shows, chunk by chunk, and the state of the walk.
struct Folded {
  struct Piece {
    std::vector<Shown> rows;
    std::vector<JsonPart> json;  // parallel to rows, when the log is JSON
    std::string texts;
  };
  std::vector<Piece> pieces;
  Tags tags;
  history::Widths widths;
  Digest before = genesis();
  Rev reached = 0;
  std::size_t line_number = 0;
  std::size_t offset = 0;
  Scan::End end = Scan::Clean{};
};

// Commits a chunk: the chain checks of each of its rows in order. False once
// the walk has ended.
bool fold_chunk(Folded& folded, ChunkRead&& chunk);

// The log's lines of a folded walk, laid out a piece at a time on `threads`
// threads and written in order, and the walk's report (from `source`, the
// whole text, for a walk that did not end clean).
IoResult<std::optional<Report>> write_folded(Folded& folded, std::string name,
                                             const std::function<std::string()>& source, const LogSink& sink,
                                             const LogOptions& options);

}  // namespace loomstave_store::dump::chunks
