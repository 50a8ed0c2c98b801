// The log engine: the manifest's chunks read on the pool's threads and
// folded in file order (internal/chunks.hpp), the text either in hand or
// streamed from the storage through chunk buffers (internal/cutter.hpp).
#include "store/log/log.hpp"

#include <chrono>
#include <limits>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/chunks.hpp"
#include "internal/cutter.hpp"
#include "store/dump/manifest_text.hpp"
#include "store/logging.hpp"
#include "store/parallel/ordered.hpp"
#include "store/parallel/queue.hpp"
#include "store/storage/layout.hpp"

namespace loomstave_store::dump {

namespace {

using chunks::ChunkRead;
using chunks::Cutter;
using chunks::Folded;
using chunks::Text;

std::string_view as_text(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// An error of the whole run: what it ran out of, said as such.
IoError of_the_run(IoError error) { return error.exhausted() ? IoError::run_exhausted(error) : std::move(error); }

IoResult<std::optional<Report>> log_of_text(std::string name, std::string_view text,
                                            const std::function<std::string()>& source, const LogSink& sink,
                                            const LogOptions& options) {
  const std::vector<std::size_t> edges = chunks::chunk_edges(text, options.chunk);
  const std::size_t count = edges.size() - 1;
  Folded folded;
  // A chunk that cannot have its memory on several threads is read again,
  // with the rest, on one.
  std::size_t from = 0;
  std::size_t threads = options.threads;
  for (;;) {
    const parallel::Ran ran = parallel::ordered(
        count - from, threads, threads * 2,
        [&](std::size_t i) { return chunks::read_chunk(text, edges[from + i], edges[from + i + 1], sink, options); },
        [&](std::size_t, ChunkRead&& read) { return chunks::fold_chunk(folded, std::move(read)); });
    if (!ran.starved) break;
    if (threads <= 1) return std::unexpected(IoError::out_of_memory());
    from += *ran.starved;
    threads = 1;
  }
  return chunks::write_folded(folded, std::move(name), source, sink, options);
}

// What a streamed walk came to: the walk folded, or the error of reading the
// manifest, or nothing when it could not have its memory on its threads.
using Streamed = std::optional<IoResult<bool>>;

// One thread: each chunk read and folded as soon as its lines are in.
Streamed stream_alone(AnyStorage& storage, const Entry& entry, Folded& folded, const LogSink& sink,
                      const LogOptions& options) {
  bool going = true;
  Cutter cutter(options.chunk, [&](Text&& text) {
    if (going) going = chunks::fold_chunk(folded, chunks::read_chunk(text.view(), 0, text.size, sink, options));
  });
  IoResult<bool> streamed = ready_now(storage.stream_into(entry, Into{[&] { return cutter.room(); },
                                                                      [&](std::size_t n) {
                                                                        // A walk that has ended is done again over
                                                                        // the whole text: the rest need not be read.
                                                                        if (going) cutter.landed(n);
                                                                        return going;
                                                                      }}));
  if (going && streamed && *streamed) cutter.finish();
  return streamed;
}

// Several threads: the manifest read on a thread of its own, cut into chunks
// as it lands, the chunks read on the pool's threads and folded in order.
Streamed stream_shared(AnyStorage& storage, const Entry& entry, Folded& folded, const LogSink& sink,
                       const LogOptions& options) {
  const std::size_t threads = options.threads;
  parallel::Queue<Text> queue(threads * 2 + 2);
  // As many buffers as can be in flight at once are read into again.
  chunks::Spares spares(threads * 3 + 4);
  std::optional<IoResult<bool>> streamed;
  bool reader_starved = false;
  Cutter cutter(
      options.chunk, [&](Text&& text) { queue.put(std::move(text)); }, &spares);
  std::jthread reader;
  try {
    reader = std::jthread([&] {
      try {
        streamed = ready_now(storage.stream_into(entry, Into{[&] { return cutter.room(); },
                                                             [&](std::size_t n) {
                                                               // Once the pool has let the chunks go, the
                                                               // walk has ended: the rest need not be read.
                                                               if (queue.gone()) return false;
                                                               cutter.landed(n);
                                                               return true;
                                                             }}));
        if (*streamed && **streamed) cutter.finish();
      } catch (const std::bad_alloc&) {
        reader_starved = true;
      }
      queue.finish();
    });
  } catch (const std::system_error&) {
    // No thread to read on: one thread does it all.
    return stream_alone(storage, entry, folded, sink, options);
  }
  // However the folding ends, the reader stops waiting and is joined.
  struct Joined {
    parallel::Queue<Text>& queue;
    std::jthread& reader;
    ~Joined() {
      queue.let_go();
      if (reader.joinable()) reader.join();
    }
  };
  parallel::Ran ran;
  {
    Joined joined{queue, reader};
    // The number of chunks is known once the file has ended: the item past
    // the last one ends the run.
    struct Piece {
      std::optional<ChunkRead> read;
    };
    ran = parallel::ordered(
        std::numeric_limits<std::size_t>::max(), threads, threads * 2,
        [&](std::size_t i) {
          std::optional<Text> text = queue.take(i);
          Piece piece;
          if (text) {
            piece.read = chunks::read_chunk(text->view(), 0, text->size, sink, options);
            spares.give(std::move(*text));
          }
          return piece;
        },
        [&](std::size_t, Piece&& piece) { return piece.read && chunks::fold_chunk(folded, std::move(*piece.read)); });
  }
  if (ran.starved || reader_starved) {
    return std::nullopt;
  }
  return streamed;
}

}  // namespace

IoResult<std::optional<Report>> write_log(std::string name, std::string_view text,
                                          const std::function<std::string()>& source, const LogSink& sink,
                                          const LogOptions& options) {
  try {
    return log_of_text(std::move(name), text, source, sink, options);
  } catch (const std::bad_alloc&) {
    return std::unexpected(IoError::out_of_memory());
  }
}

// The log holds only what it shows: the manifest streams through chunk
// buffers while the rows are read. A walk that ends clean has read every byte
// of every line through readers that accept only UTF-8, so the text is
// UTF-8. Any other walk is done again over the manifest read whole once more:
// its report shows that text, and a text that is not UTF-8 is refused.
// Nothing is written before either.
IoResult<std::optional<Report>> write_log(AnyStorage& storage, const LogSink& sink, const LogOptions& options) {
  try {
    std::string name = storage.names(Entry(std::string(layout::kManifest)));
    const Entry entry{std::string(layout::kManifest)};
    const auto start = std::chrono::steady_clock::now();
    LogOptions run = options;
    Folded folded;
    Streamed streamed;
    for (;;) {
      folded = Folded();
      streamed = run.threads <= 1 ? stream_alone(storage, entry, folded, sink, run)
                                  : stream_shared(storage, entry, folded, sink, run);
      if (streamed) break;
      // Memory or threads short on several threads: once more on one.
      if (run.threads <= 1) return std::unexpected(IoError::out_of_memory());
      run.threads = 1;
    }
    if (!*streamed) {
      return std::unexpected(of_the_run(std::move(streamed->error())));
    }
    if (!**streamed) {
      return std::unexpected(IoError::not_found());
    }
    logging::debug("loomstave_store::log", "manifest: {} lines read as {} pieces on {} threads, in {:.1f} ms",
                   folded.line_number, folded.pieces.size(), run.threads, logging::millis_since(start));
    if (std::holds_alternative<Scan::Clean>(folded.end)) {
      return chunks::write_folded(
          folded, std::move(name), [] { return std::string(); }, sink, run);
    }
    auto text = manifest_bytes(storage);
    if (!text) {
      return std::unexpected(of_the_run(std::move(text.error())));
    }
    return log_of_text(
        std::move(name), as_text(*text),
        [&] {
          std::string source(as_text(*text));
          Bytes().swap(*text);
          return source;
        },
        sink, run);
  } catch (const std::bad_alloc&) {
    return std::unexpected(IoError::out_of_memory());
  }
}

namespace {

// The log gathered as lines, for callers that want them all.
IoResult<Listing> collected(std::string name, std::string_view text, const std::function<std::string()>& source,
                            const LogOptions& options) {
  Listing listing;
  LogSink sink;
  sink.write = [&](std::string_view block) {
    while (!block.empty()) {
      const std::size_t end = block.find('\n');
      listing.lines.emplace_back(block.substr(0, end));
      block.remove_prefix(end + 1);
    }
  };
  auto report = write_log(std::move(name), text, source, sink, options);
  if (!report) {
    return std::unexpected(std::move(report.error()));
  }
  listing.report = std::move(*report);
  return listing;
}

}  // namespace

IoResult<Listing> log_listing(std::string name, std::string text, const LogOptions& options) {
  const std::string_view view = text;
  return collected(
      std::move(name), view, [&] { return std::move(text); }, options);
}

IoResult<Listing> log_listing(std::string name, Bytes text, const LogOptions& options) {
  return collected(
      std::move(name), as_text(text),
      [&] {
        std::string source(as_text(text));
        Bytes().swap(text);
        return source;
      },
      options);
}

IoResult<Listing> dump(AnyStorage& storage, const LogOptions& options) {
  std::string name = storage.names(Entry(std::string(layout::kManifest)));
  auto text = manifest_bytes(storage);
  if (!text) {
    return std::unexpected(of_the_run(std::move(text.error())));
  }
  return log_listing(std::move(name), std::move(*text), options);
}

}  // namespace loomstave_store::dump
