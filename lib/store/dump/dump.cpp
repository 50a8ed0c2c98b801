#include "store/dump/dump.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>
#include <tuple>
#include <utility>

#include "store/manifest/history.hpp"
#include "store/parallel/parallel.hpp"
#include "store/text.hpp"

namespace loomstave_store::dump {

namespace {

std::string_view as_text(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// The streaming log. A chunk is a run of whole lines (the last one may end
// in a torn row); each is read on its own (rows parsed, digests computed,
// the shown texts made), then committed in file order, where the chain is
// checked line by line exactly as the one-line-at-a-time walk does and the
// rows the log shows are kept. Only what the lines show is kept: a few
// numbers per row and the author's and label's texts, in one string per
// chunk. Then each chunk's lines are laid out and written in order.

// What the log keeps of a row it shows.
struct Kept {
  Rev rev = 0;
  std::int64_t wall_time = 0;
  std::uint64_t touched = 0;
  RowKind kind;
  std::uint32_t author_at = 0;
  std::uint32_t author_len = 0;
  std::uint32_t author_chars = 0;
  std::uint32_t label_at = 0;
  std::uint32_t label_len = 0;
};

// A row of a chunk as read: what the chain needs, and what the log shows
// (for a tag or untag row, `label` is the tag's name as written).
struct Read {
  Digest parent;
  Digest digest;
  std::size_t length = 0;  // of the line, line feed excluded
  Kept shown;
};

struct ChunkRead {
  std::vector<Read> rows;
  std::string texts;    // the authors and labels of `rows`
  std::size_t end = 0;  // where the lines read end (after a line feed)
  // The line at `end` that did not parse, and its length.
  std::optional<loomstave_json::Error> failed;
  std::size_t failed_length = 0;
  bool torn = false;   // bytes after the last line feed, from `end` to `to`
  std::size_t to = 0;  // where the chunk ends
};

// The chunk edges: each chunk ends right after a line feed, the last at the
// end of the text.
std::vector<std::size_t> chunk_edges(std::string_view text, std::size_t chunk) {
  chunk = std::max<std::size_t>(chunk, 1);
  std::vector<std::size_t> edges{0};
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t from = std::min(at + chunk, text.size()) - 1;
    const void* found = std::memchr(text.data() + from, '\n', text.size() - from);
    at = found == nullptr ? text.size() : static_cast<std::size_t>(static_cast<const char*>(found) - text.data()) + 1;
    edges.push_back(at);
  }
  return edges;
}

std::uint32_t narrow(std::size_t n) { return static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX)); }

// Appends a text as shown to the chunk's texts: where it starts, its length.
std::pair<std::uint32_t, std::uint32_t> keep(std::string& texts, std::string_view text, const LogSink& sink) {
  const std::size_t at = texts.size();
  if (sink.shown) {
    texts += sink.shown(text);
  } else {
    texts += text;
  }
  return {narrow(at), narrow(texts.size() - at)};
}

ChunkRead read_chunk(std::string_view text, std::size_t from, std::size_t to, const LogSink& sink) {
  ChunkRead out;
  out.to = to;
  out.rows.reserve((to - from) / 128 + 8);
  const char* const data = text.data();
  // As in the walk: the lines are cut a batch ahead and hashed side by side;
  // a line that is not canonical gets its digest as written instead.
  constexpr std::size_t kAhead = 256;
  std::array<std::string_view, kAhead> lines;
  std::array<loomstave_doc::HashBytes, kAhead> hashed;
  RowReader reader;
  Row row;
  std::size_t offset = from;
  while (offset < to) {
    std::size_t cut = 0;
    std::size_t next = offset;
    while (cut < kAhead && next < to) {
      const void* found = std::memchr(data + next, '\n', to - next);
      if (found == nullptr) break;
      const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - data);
      lines[cut++] = std::string_view(data + next, end - next);
      next = end + 1;
    }
    if (cut == 0) {
      out.torn = true;
      break;
    }
    loomstave_doc::blake3_many(std::span(lines.data(), cut), std::span(hashed.data(), cut));
    for (std::size_t k = 0; k < cut; ++k) {
      const std::string_view line = lines[k];
      auto spelling = reader.read(line, row);
      if (!spelling) {
        out.failed = std::move(spelling.error());
        out.failed_length = line.size();
        out.end = offset;
        return out;
      }
      Read& r = out.rows.emplace_back();
      r.parent = row.parent;
      r.length = line.size();
      r.digest = *spelling == Spelling::Canonical ? Digest{hashed[k]} : reader.digest_as_written(row, *spelling, line);
      Kept& shown = r.shown;
      shown.rev = row.rev;
      shown.kind = row.kind;
      if (row.kind.creates_rev()) {
        shown.wall_time = static_cast<std::int64_t>(row.wall_time);
        shown.touched = row.touched.size();
        std::tie(shown.author_at, shown.author_len) = keep(out.texts, row.author.name, sink);
        shown.author_chars = narrow(scalar_count(std::string_view(out.texts).substr(shown.author_at)));
        std::tie(shown.label_at, shown.label_len) = keep(out.texts, row.label, sink);
      } else {
        // A tag's name is shown only once the tag set is final.
        shown.label_at = narrow(out.texts.size());
        out.texts += row.label;
        shown.label_len = narrow(row.label.size());
      }
      offset += line.size() + 1;
    }
  }
  out.end = offset;
  return out;
}

// The rows the log shows, chunk by chunk, and the state of the walk.
struct Folded {
  struct Piece {
    std::vector<Kept> rows;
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

Scan::End broken(Fault fault, Located at) { return Scan::Break{BreakReport{std::move(fault), at}}; }

// Commits a chunk: the chain checks of each of its rows in order. False once
// the walk has ended.
bool fold_chunk(Folded& folded, ChunkRead&& chunk) {
  Folded::Piece piece;
  piece.rows.reserve(chunk.rows.size());
  const auto finish = [&](Scan::End end) {
    folded.end = std::move(end);
    if (!piece.rows.empty()) {
      piece.texts = std::move(chunk.texts);
      folded.pieces.push_back(std::move(piece));
    }
    return false;
  };
  for (Read& r : chunk.rows) {
    ++folded.line_number;
    const std::size_t length = r.length;
    const Located at{folded.line_number, 1, folded.offset, length};
    Kept& row = r.shown;
    if (r.parent != folded.before) {
      return finish(broken(Fault{Fault::Rewritten{r.parent, folded.before}}, at));
    }
    const std::uint64_t* of = nullptr;
    if (const auto* undo = row.kind.get_if<RowKind::Undo>()) {
      of = &undo->of;
    } else if (const auto* redo = row.kind.get_if<RowKind::Redo>()) {
      of = &redo->of;
    }
    if (of != nullptr && *of > folded.reached) {
      return finish(broken(Fault{Fault::Unheld{*of}}, at));
    }
    if (row.kind.creates_rev()) {
      if (row.rev != folded.reached + 1) {
        return finish(broken(Fault{Fault::Misnumbered{row.rev, folded.reached + 1}}, at));
      }
    } else if (row.rev < 1 || row.rev > folded.reached) {
      return finish(broken(Fault{Fault::Misnumbered{row.rev, folded.reached}}, at));
    }
    folded.before = r.digest;
    folded.offset += length + 1;
    if (row.kind.is<RowKind::Tag>()) {
      folded.tags.add(row.rev, std::string_view(chunk.texts).substr(row.label_at, row.label_len));
    } else if (row.kind.is<RowKind::Untag>()) {
      folded.tags.remove(row.rev, std::string_view(chunk.texts).substr(row.label_at, row.label_len));
    } else {
      folded.reached = row.rev;
      folded.widths.widen(row.rev, row.author_chars, row.kind, row.touched);
      piece.rows.push_back(row);
    }
  }
  if (chunk.failed) {
    ++folded.line_number;
    const std::size_t column = chunk.failed->column == 0 ? 1 : chunk.failed->column;
    return finish(broken(Fault{Fault::Unparsed{std::move(*chunk.failed)}},
                         Located{folded.line_number, column, folded.offset, chunk.failed_length}));
  }
  if (chunk.torn) {
    return finish(Scan::Torn{Located{folded.line_number + 1, 1, folded.offset, chunk.to - folded.offset}});
  }
  if (!piece.rows.empty()) {
    piece.texts = std::move(chunk.texts);
    folded.pieces.push_back(std::move(piece));
  }
  return true;
}

// The log's lines of a folded walk, laid out a piece at a time on `threads`
// threads and written in order, and the walk's report.
std::optional<Report> write_folded(Folded& folded, std::string name, const std::function<std::string()>& source,
                                   const LogSink& sink, std::size_t threads) {
  // The tag set is final: the tag column, its names as shown.
  Tags::Map tags = folded.tags.map();
  for (auto& [rev, labels] : tags) {
    if (sink.shown) {
      for (std::string& label : labels) label = sink.shown(label);
    }
    folded.widths.widen_tags(labels);
  }
  static const std::vector<std::string> kNone;
  const history::Zone zone = history::Zone::local();
  parallel::ordered(
      folded.pieces.size(), threads, threads * 2,
      [&](std::size_t i) {
        const Folded::Piece& piece = folded.pieces[i];
        const std::string_view texts = piece.texts;
        history::LineWriter writer(folded.widths, zone);
        std::string block;
        block.reserve(piece.rows.size() * 128);
        for (const Kept& row : piece.rows) {
          const auto found = tags.empty() ? tags.end() : tags.find(row.rev);
          writer.append(block, row.rev, row.wall_time, texts.substr(row.author_at, row.author_len), row.author_chars,
                        row.kind, row.touched, found == tags.end() ? kNone : found->second,
                        texts.substr(row.label_at, row.label_len));
        }
        return block;
      },
      [&](std::size_t i, std::string&& block) {
        // What is written is let go at once.
        Folded::Piece().rows.swap(folded.pieces[i].rows);
        std::string().swap(folded.pieces[i].texts);
        sink.write(block);
        return true;
      });
  if (std::holds_alternative<Scan::Clean>(folded.end)) {
    return std::nullopt;
  }
  return ended(std::move(name), source(), folded.end);
}

}  // namespace

std::optional<Report> write_log(std::string name, std::string_view text, const std::function<std::string()>& source,
                                const LogSink& sink, std::size_t threads, std::size_t chunk) {
  const std::vector<std::size_t> edges = chunk_edges(text, chunk);
  const std::size_t chunks = edges.size() - 1;
  Folded folded;
  parallel::ordered(
      chunks, threads, threads * 2, [&](std::size_t i) { return read_chunk(text, edges[i], edges[i + 1], sink); },
      [&](std::size_t, ChunkRead&& read) { return fold_chunk(folded, std::move(read)); });
  return write_folded(folded, std::move(name), source, sink, threads);
}

namespace {

// The log gathered as lines, for callers that want them all.
Listing collected(std::string name, std::string_view text, const std::function<std::string()>& source,
                  std::size_t threads, std::size_t chunk) {
  Listing listing;
  LogSink sink;
  sink.write = [&](std::string_view block) {
    while (!block.empty()) {
      const std::size_t end = block.find('\n');
      listing.lines.emplace_back(block.substr(0, end));
      block.remove_prefix(end + 1);
    }
  };
  listing.report = write_log(std::move(name), text, source, sink, threads, chunk);
  return listing;
}

}  // namespace

namespace {

// manifest_bytes_from for bytes whose first `valid` bytes are known to be
// UTF-8 (ending on a character boundary).
IoResult<Bytes> manifest_bytes_checked(IoResult<std::optional<Bytes>>&& read, std::size_t valid) {
  if (!read) {
    return std::unexpected(std::move(read.error()));
  }
  if (!*read) {
    return std::unexpected(IoError::not_found());
  }
  Bytes bytes = std::move(**read);
  const std::string_view text = as_text(bytes);
  if (valid > text.size() || valid + valid_utf8_prefix(text.substr(valid)) != text.size()) {
    // The message is worded from the whole text.
    if (auto message = utf8_error(text)) {
      return std::unexpected(IoError::invalid_data(std::move(*message)));
    }
  }
  return bytes;
}

}  // namespace

IoResult<Bytes> manifest_bytes_from(IoResult<std::optional<Bytes>>&& read) {
  return manifest_bytes_checked(std::move(read), 0);
}

IoResult<std::string> manifest_text_from(IoResult<std::optional<Bytes>>&& read) {
  auto bytes = manifest_bytes_from(std::move(read));
  if (!bytes) {
    return std::unexpected(std::move(bytes.error()));
  }
  std::string text(as_text(*bytes));
  Bytes().swap(*bytes);  // released before the caller goes on
  return text;
}

Report report(std::string name, std::string text, std::size_t offset, std::size_t length, std::string message) {
  return Report{std::move(message), Span{offset, length, std::string(kHere)}, std::move(name), std::move(text)};
}

std::optional<Report> ended(std::string name, std::string text, const Scan::End& end) {
  if (const auto* torn = std::get_if<Scan::Torn>(&end)) {
    const std::size_t length = text.size() - torn->at.offset;
    return report(std::move(name), std::move(text), torn->at.offset, length, std::string(kUnfinishedRow));
  }
  if (const auto* broke = std::get_if<Scan::Break>(&end)) {
    const Located& at = broke->report.at;
    return report(std::move(name), std::move(text), at.offset, at.length, broke->report.fault.display());
  }
  return std::nullopt;
}

std::size_t line_count(std::string_view text) {
  const auto feeds = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return feeds + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

Walk walk_text(std::string name, std::string text) {
  Scan scanned = scan(text);
  return Walk{std::move(name), std::move(text), std::move(scanned)};
}

Listing log_listing(std::string name, std::string text, std::size_t threads, std::size_t chunk) {
  const std::string_view view = text;
  return collected(
      std::move(name), view, [&] { return std::move(text); }, threads, chunk);
}

Listing log_listing(std::string name, std::string text) {
  return log_listing(std::move(name), std::move(text), parallel::default_threads(), kLogChunk);
}

Listing log_listing(std::string name, Bytes text) {
  return collected(
      std::move(name), as_text(text),
      [&] {
        std::string source(as_text(text));
        Bytes().swap(text);
        return source;
      },
      parallel::default_threads(), kLogChunk);
}

namespace {

// The manifest's bytes through the storage, with the UTF-8 check run on each
// piece of the file as it is read, while it is still in the cache.
IoResult<Bytes> manifest_bytes(Native& storage) {
  const Entry entry{std::string(kManifestEntry)};
  std::size_t valid = 0;
  auto read = ready_now(storage.read(entry, [&](ByteView so_far) {
    if (valid <= so_far.size()) {
      const std::string_view text(reinterpret_cast<const char*>(so_far.data()), so_far.size());
      valid += valid_utf8_prefix(text.substr(valid));
    }
  }));
  return manifest_bytes_checked(std::move(read), valid);
}

}  // namespace

IoResult<Listing> dump(Native& storage) {
  std::string name = storage.names(Entry(std::string(kManifestEntry)));
  auto text = manifest_bytes(storage);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  return log_listing(std::move(name), std::move(*text));
}

namespace {

// The manifest as it lands, read in place on one thread while the log's
// chunks are read on others: the reading thread checks the UTF-8 of each
// piece and finds the chunk edges (exactly those chunk_edges finds in the
// whole text) as the bytes arrive, and a chunk is handed out once its last
// line has landed.
class Landing {
 public:
  explicit Landing(std::size_t chunk) : chunk_(std::max<std::size_t>(chunk, 1)) {}

  // On the reading thread: before the first read and after each piece.
  void landed(ByteView buffer, std::size_t filled) {
    const std::string_view text(reinterpret_cast<const char*>(buffer.data()), filled);
    if (valid_ <= filled) {
      valid_ += valid_utf8_prefix(text.substr(valid_));
    }
    std::size_t found_to = found_.size();
    while (true) {
      const std::size_t at = found_.back();
      const std::size_t from = std::max(at + chunk_ - 1, searched_);
      if (from >= filled) break;
      const void* feed = std::memchr(text.data() + from, '\n', filled - from);
      if (feed == nullptr) {
        searched_ = filled;
        break;
      }
      found_.push_back(static_cast<std::size_t>(static_cast<const char*>(feed) - text.data()) + 1);
    }
    std::lock_guard lock(mutex_);
    data_ = reinterpret_cast<const char*>(buffer.data());
    size_at_open_ = buffer.size();
    opened_ = true;
    if (found_to != found_.size() || edges_.empty()) {
      edges_.assign(found_.begin(), found_.end());
      changed_.notify_all();
    }
  }

  // On the reading thread, once the read has returned: the last chunks end at
  // the end of what landed.
  void finished(std::size_t size) {
    while (found_.back() < size) {
      const std::size_t at = found_.back();
      const std::size_t from = std::min(at + chunk_, size) - 1;
      const void* feed = std::memchr(data_ + from, '\n', size - from);
      found_.push_back(feed == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(feed) - data_) + 1);
    }
    std::lock_guard lock(mutex_);
    edges_.assign(found_.begin(), found_.end());
    finished_ = true;
    changed_.notify_all();
  }

  // The file's size at open, once known; 0 when the read ended before it.
  std::size_t size_at_open() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return opened_ || finished_; });
    return size_at_open_;
  }

  // Chunk i of the text, once its bytes have landed; nothing when the text
  // turned out to hold fewer chunks.
  std::optional<std::pair<std::string_view, std::size_t>> chunk(std::size_t i) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return edges_.size() > i + 1 || finished_; });
    if (edges_.size() <= i + 1) return std::nullopt;
    return std::pair{std::string_view(data_, edges_[i + 1]), edges_[i]};
  }

  // The edges found so far and how many of the first bytes are UTF-8; for
  // the reading thread (or once it has finished).
  [[nodiscard]] const std::vector<std::size_t>& edges() const { return found_; }
  [[nodiscard]] std::size_t valid() const { return valid_; }
  [[nodiscard]] const char* data() const { return data_; }

 private:
  const std::size_t chunk_;
  // The reading thread's own.
  std::vector<std::size_t> found_{0};
  std::size_t searched_ = 0;
  std::size_t valid_ = 0;
  // Shared, under the mutex.
  std::mutex mutex_;
  std::condition_variable changed_;
  const char* data_ = nullptr;
  std::size_t size_at_open_ = 0;
  bool opened_ = false;
  bool finished_ = false;
  std::vector<std::size_t> edges_;
};

// The manifest's bytes once read in place, checked as manifest_bytes checks.
IoResult<Bytes> landed_text(IoResult<InPlace>&& read, Bytes&& bytes, std::size_t valid) {
  if (!read) {
    return manifest_bytes_checked(std::unexpected(std::move(read.error())), valid);
  }
  if (*read == InPlace::Missing) {
    return manifest_bytes_checked(std::optional<Bytes>(), valid);
  }
  return manifest_bytes_checked(std::optional<Bytes>(std::move(bytes)), valid);
}

}  // namespace

IoResult<std::optional<Report>> write_log(Native& storage, const LogSink& sink, std::size_t threads,
                                          std::size_t chunk) {
  std::string name = storage.names(Entry(std::string(kManifestEntry)));
  const Entry entry{std::string(kManifestEntry)};
  Landing landing(chunk);
  Folded folded;
  Bytes bytes;
  std::optional<IoResult<InPlace>> read;
  if (threads <= 1) {
    // One thread: each chunk is read as soon as its lines have landed, while
    // they are still in the cache.
    std::size_t next = 0;
    bool going = true;
    const auto fold_landed = [&] {
      const std::vector<std::size_t>& edges = landing.edges();
      for (; next + 1 < edges.size(); ++next) {
        if (going) {
          going = fold_chunk(folded, read_chunk(std::string_view(landing.data(), edges[next + 1]), edges[next],
                                                edges[next + 1], sink));
        }
      }
    };
    read = ready_now(storage.read_in_place(entry, bytes, [&](ByteView buffer, std::size_t filled) {
      landing.landed(buffer, filled);
      fold_landed();
    }));
    if (*read && **read == InPlace::Whole) {
      landing.finished(bytes.size());
      fold_landed();
    }
  } else {
    std::jthread reader([&] {
      read = ready_now(storage.read_in_place(
          entry, bytes, [&](ByteView buffer, std::size_t filled) { landing.landed(buffer, filled); }));
      landing.finished(*read && **read == InPlace::Whole ? bytes.size() : 0);
    });
    // Chunks hold at least `chunk` bytes each but the last.
    const std::size_t most = (landing.size_at_open() + chunk - 1) / std::max<std::size_t>(chunk, 1);
    parallel::ordered(
        most, threads, threads * 2,
        [&](std::size_t i) {
          const auto lines = landing.chunk(i);
          return lines ? read_chunk(lines->first, lines->second, lines->first.size(), sink) : ChunkRead{};
        },
        [&](std::size_t, ChunkRead&& read) { return fold_chunk(folded, std::move(read)); });
    // Read to its end even when the walk ended early: the whole text is
    // checked to be UTF-8 before a line is written.
    reader.join();
  }
  if (*read && **read == InPlace::Grew) {
    // The manifest grew while it was read: read it again as a whole.
    auto text = manifest_bytes(storage);
    if (!text) {
      return std::unexpected(std::move(text.error()));
    }
    return write_log(
        std::move(name), as_text(*text),
        [&] {
          std::string source(as_text(*text));
          Bytes().swap(*text);
          return source;
        },
        sink, threads, chunk);
  }
  auto text = landed_text(std::move(*read), std::move(bytes), landing.valid());
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  return write_folded(
      folded, std::move(name),
      [&] {
        std::string source(as_text(*text));
        Bytes().swap(*text);
        return source;
      },
      sink, threads);
}

}  // namespace loomstave_store::dump
