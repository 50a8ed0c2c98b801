// The manifest cut into chunks of whole lines as it is read: the edges are
// those chunk_edges finds in the whole text, and each chunk is handed on in
// the buffer it was read into as soon as its last line is in, while it is
// still in the cache.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

namespace loomstave_store::dump::chunks {

// A chunk of manifest text in a buffer of its own.
struct Text {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
  std::size_t capacity = 0;

  [[nodiscard]] std::string_view view() const { return {bytes.get(), size}; }
};

// The buffers of chunks that have been read, handed back by the threads
// that read them for the cutter to read into again: their pages are mapped
// and touched already, where a fresh buffer costs a fault and a zeroed page
// every 4 KiB as the file is read into it. At most `most` are kept.
class Spares {
 public:
  explicit Spares(std::size_t most) : most_(most) {}
  // A kept buffer of at least `least` bytes, emptied; one of no bytes when
  // none is kept.
  Text take(std::size_t least);
  void give(Text&& text);

 private:
  std::mutex mutex_;
  std::vector<Text> kept_;
  const std::size_t most_;
};

class Cutter {
 public:
  using HandOff = std::function<void(Text&&)>;
  // Each chunk's buffer comes from `spares` when it has one (which must
  // outlive the cutter), else from the heap.
  Cutter(std::size_t chunk, HandOff hand_off, Spares* spares = nullptr);

  // Where the next read goes: the rest of a chunk and a little more, so that
  // what is read past the chunk's edge (and moved to the next buffer) is
  // short.
  std::span<std::uint8_t> room();
  // `n` bytes went into room().
  void landed(std::size_t n);
  // The file has ended: what is left is the last chunk.
  void finish();

 private:
  static constexpr std::size_t kPast = std::size_t{64} << 10;
  static void grow(Text& text, std::size_t least);
  void cut(std::size_t end);

  const std::size_t chunk_;
  HandOff hand_off_;
  Spares* spares_;
  Text current_;              // the text not yet handed on
  std::size_t searched_ = 0;  // current_ holds no line feed from chunk_ - 1 to here
};

}  // namespace loomstave_store::dump::chunks
