// The plan of a Blake3Tree (how a long input is cut into subtrees) and
// blake3_parallel; the hashing of the pieces and their folding into the
// digest are in blake3_many.cpp, beside the kernels they run.
#include "doc/hash.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace loomstave_doc {

namespace {

constexpr std::uint64_t kChunk = 1024;
// Pieces per thread in blake3_parallel: enough that threads taking the next
// piece as they finish end together even when the pieces are fewer than
// `parts` asked for (the plan rounds their length up to a power of two).
constexpr std::size_t kPiecesPerThread = 4;

std::uint64_t chunks_in(std::uint64_t bytes) noexcept { return bytes / kChunk + (bytes % kChunk != 0 ? 1 : 0); }

}  // namespace

Blake3Tree Blake3Tree::plan(std::uint64_t total, std::size_t parts, std::uint64_t min_piece) {
  parts = std::clamp<std::size_t>(parts, 1, kMaxPieces);
  const std::uint64_t chunks = std::max<std::uint64_t>(chunks_in(total), 1);
  const std::uint64_t fewest = std::max<std::uint64_t>(chunks_in(min_piece), 1);
  const std::uint64_t per_part = chunks / parts + (chunks % parts != 0 ? 1 : 0);
  // A power of two of chunks, so that every piece but the last is a whole
  // subtree: the tree's left subtrees are powers of two, aligned to their
  // size, and the last piece is what remains on its right edge.
  const std::uint64_t piece_chunks = std::bit_ceil(std::max(fewest, per_part));
  std::vector<Piece> pieces;
  if (piece_chunks >= chunks) {
    pieces.push_back({0, total});
    return Blake3Tree(std::move(pieces));
  }
  const std::uint64_t length = piece_chunks * kChunk;
  const std::uint64_t count = chunks / piece_chunks + (chunks % piece_chunks != 0 ? 1 : 0);
  pieces.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    // By index, not by a running offset: the one past the last piece of the
    // largest inputs does not fit in 64 bits.
    const std::uint64_t offset = i * length;
    pieces.push_back({offset, std::min(length, total - offset)});
  }
  return Blake3Tree(std::move(pieces));
}

Blake3Tree::PieceHasher Blake3Tree::hasher(std::size_t i) const noexcept { return hasher(i, blake3_widest_kernel()); }

Blake3Tree::PieceHasher Blake3Tree::hasher(std::size_t i, Blake3Kernel kernel) const noexcept {
  assert(i < pieces_.size());
  const Piece& piece = pieces_[i];
  if (!blake3_kernel_available(kernel)) kernel = Blake3Kernel::Portable;
  return PieceHasher(piece.offset / kChunk, piece.length, pieces_.size() == 1, kernel);
}

HashBytes blake3_parallel(ByteView bytes, std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  const Blake3Tree tree = Blake3Tree::plan(bytes.size(), threads * kPiecesPerThread);
  const auto pieces = tree.pieces();
  std::vector<ChainingValue> values(pieces.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < pieces.size();
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      auto hasher = tree.hasher(i);
      hasher.update(
          bytes.subspan(static_cast<std::size_t>(pieces[i].offset), static_cast<std::size_t>(pieces[i].length)));
      values[i] = hasher.value();
    }
  };
  std::vector<std::jthread> helpers;
  const std::size_t wanted = std::min(threads, pieces.size()) - 1;
  helpers.reserve(wanted);
  try {
    for (std::size_t t = 0; t < wanted; ++t) helpers.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads than asked for: those started and this one do it all.
  }
  work();
  helpers.clear();  // joins: every value is written before it is read
  return tree.combine(values);
}

}  // namespace loomstave_doc
