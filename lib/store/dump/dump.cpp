#include "store/dump/dump.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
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
  // As in the walk: the lines are cut a batch ahead and hashed side by side;
  // a line that is not canonical gets its digest as written instead.
  constexpr std::size_t kAhead = 256;
  std::array<std::string_view, kAhead> lines;
  std::array<loomstave_doc::HashBytes, kAhead> hashed;
  RowReader reader;
  Row row;
  std::size_t offset = from;
  while (offset < to) {
    const std::size_t cut = cut_lines(text, offset, to, lines);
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
    if (auto fault = link_fault(r.parent, row.kind, row.rev, folded.before, folded.reached)) {
      return finish(broken(std::move(*fault), at));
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
    return finish(Scan::Torn{Located{folded.line_number + 1, 1, folded.offset, chunk.to - chunk.end}});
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
        // The kept rows each made a rev, so their revs rise: the tags are met
        // by walking the map alongside, not by a lookup per row (which misses
        // the caches once the map is large).
        auto next_tag = piece.rows.empty() ? tags.end() : tags.lower_bound(piece.rows.front().rev);
        for (const Kept& row : piece.rows) {
          while (next_tag != tags.end() && next_tag->first < row.rev) ++next_tag;
          const bool tagged = next_tag != tags.end() && next_tag->first == row.rev;
          writer.append(block, row.rev, row.wall_time, texts.substr(row.author_at, row.author_len), row.author_chars,
                        row.kind, row.touched, tagged ? next_tag->second : kNone,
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

// A chunk of manifest text in a buffer of its own.
struct Text {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
  std::size_t capacity = 0;

  [[nodiscard]] std::string_view view() const { return {bytes.get(), size}; }
};

// The manifest cut into chunks of whole lines as it is read: the edges are
// those chunk_edges finds in the whole text, and each chunk is handed on in
// the buffer it was read into as soon as its last line is in, while it is
// still in the cache.
class Cutter {
 public:
  using HandOff = std::function<void(Text&&)>;
  Cutter(std::size_t chunk, HandOff hand_off)
      : chunk_(std::max<std::size_t>(chunk, 1)), hand_off_(std::move(hand_off)) {}

  // Where the next read goes: the rest of a chunk and a little more, so that
  // what is read past the chunk's edge (and moved to the next buffer) is
  // short.
  std::span<std::uint8_t> room() {
    const std::size_t want = current_.size < chunk_ ? chunk_ - current_.size + kPast : kPast;
    if (current_.capacity - current_.size < want) {
      grow(current_, current_.size + want);
    }
    return {reinterpret_cast<std::uint8_t*>(current_.bytes.get()) + current_.size, want};
  }

  // `n` bytes went into room().
  void landed(std::size_t n) {
    current_.size += n;
    while (true) {
      const std::string_view text = current_.view();
      const std::size_t from = std::max(chunk_ - 1, searched_);
      if (from >= text.size()) break;
      const void* feed = std::memchr(text.data() + from, '\n', text.size() - from);
      if (feed == nullptr) {
        searched_ = text.size();
        break;
      }
      cut(static_cast<std::size_t>(static_cast<const char*>(feed) - text.data()) + 1);
    }
  }

  // The file has ended: what is left is the last chunk.
  void finish() {
    if (current_.size == 0) return;
    cut(current_.size);
  }

 private:
  static constexpr std::size_t kPast = std::size_t{64} << 10;

  static void grow(Text& text, std::size_t least) {
    const std::size_t capacity = std::max(least, text.capacity * 2);
    auto bytes = std::make_unique_for_overwrite<char[]>(capacity);
    if (text.size > 0) std::memcpy(bytes.get(), text.bytes.get(), text.size);
    text.bytes = std::move(bytes);
    text.capacity = capacity;
  }

  void cut(std::size_t end) {
    Text rest;
    const std::size_t left = current_.size - end;
    grow(rest, std::max(left, std::min(chunk_, kPast * 16) + kPast));
    if (left > 0) std::memcpy(rest.bytes.get(), current_.bytes.get() + end, left);
    rest.size = left;
    current_.size = end;
    searched_ = 0;
    hand_off_(std::exchange(current_, std::move(rest)));
  }

  const std::size_t chunk_;
  HandOff hand_off_;
  Text current_;              // the text not yet handed on
  std::size_t searched_ = 0;  // current_ holds no line feed from chunk_ - 1 to here
};

// The chunks between the reading thread and the pool: the reader waits while
// `ahead` chunks are read and not yet taken, and stops waiting (and keeps
// nothing) once the pool has let them go.
class Queue {
 public:
  explicit Queue(std::size_t ahead) : ahead_(ahead) {}

  void put(Text&& chunk) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return gone_ || chunks_.size() - taken_ < ahead_; });
    if (gone_) return;
    chunks_.push_back(std::move(chunk));
    arrived_.notify_all();
  }
  void finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    arrived_.notify_all();
  }
  // Chunk i once it is in; nothing when the text holds fewer. Every chunk is
  // taken once, in order of i.
  std::optional<Text> take(std::size_t i) {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return chunks_.size() > i || finished_; });
    if (chunks_.size() <= i) return std::nullopt;
    ++taken_;
    room_.notify_all();
    return std::exchange(chunks_[i], Text());
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    gone_ = true;
    room_.notify_all();
  }
  // Whether the pool has let the chunks go (the rest of the file need not be
  // cut).
  [[nodiscard]] bool gone() {
    std::lock_guard lock(mutex_);
    return gone_;
  }

 private:
  const std::size_t ahead_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::condition_variable room_;
  std::vector<Text> chunks_;
  std::size_t taken_ = 0;
  bool finished_ = false;
  bool gone_ = false;
};

}  // namespace

// The log holds only what it shows: the manifest streams through chunk
// buffers while the rows are read. A walk that ends clean has read every byte
// of every line through readers that accept only UTF-8, so the text is
// UTF-8. Any other walk is done again over the manifest read whole once more:
// its report shows that text, and a text that is not UTF-8 is refused.
// Nothing is written before either.
IoResult<std::optional<Report>> write_log(Native& storage, const LogSink& sink, std::size_t threads,
                                          std::size_t chunk) {
  std::string name = storage.names(Entry(std::string(kManifestEntry)));
  const Entry entry{std::string(kManifestEntry)};
  Folded folded;
  std::optional<IoResult<bool>> streamed;
  if (threads <= 1) {
    bool going = true;
    Cutter cutter(chunk, [&](Text&& text) {
      if (going) going = fold_chunk(folded, read_chunk(text.view(), 0, text.size, sink));
    });
    streamed = ready_now(storage.stream_into(entry, Into{[&] { return cutter.room(); },
                                                         [&](std::size_t n) {
                                                           // A walk that has ended is done again over
                                                           // the whole text: the rest need not be read.
                                                           if (going) cutter.landed(n);
                                                           return going;
                                                         }}));
    if (going && *streamed) cutter.finish();
  } else {
    Queue queue(threads * 2 + 2);
    Cutter cutter(chunk, [&](Text&& text) { queue.put(std::move(text)); });
    std::jthread reader([&] {
      streamed = ready_now(storage.stream_into(entry, Into{[&] { return cutter.room(); },
                                                           [&](std::size_t n) {
                                                             // Once the pool has let the chunks go, the
                                                             // walk has ended: the rest need not be read.
                                                             if (queue.gone()) return false;
                                                             cutter.landed(n);
                                                             return true;
                                                           }}));
      if (*streamed) cutter.finish();
      queue.finish();
    });
    // The number of chunks is known once the file has ended: the item past
    // the last one ends the run.
    struct Piece {
      std::optional<ChunkRead> read;
    };
    parallel::ordered(
        std::numeric_limits<std::size_t>::max(), threads, threads * 2,
        [&](std::size_t i) {
          std::optional<Text> text = queue.take(i);
          Piece piece;
          if (text) piece.read = read_chunk(text->view(), 0, text->size, sink);
          return piece;
        },
        [&](std::size_t, Piece&& piece) { return piece.read && fold_chunk(folded, std::move(*piece.read)); });
    queue.let_go();
    reader.join();
  }
  if (!*streamed) {
    return std::unexpected(std::move(streamed->error()));
  }
  if (!**streamed) {
    return std::unexpected(IoError::not_found());
  }
  if (std::holds_alternative<Scan::Clean>(folded.end)) {
    return write_folded(
        folded, std::move(name), [] { return std::string(); }, sink, threads);
  }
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

}  // namespace loomstave_store::dump
