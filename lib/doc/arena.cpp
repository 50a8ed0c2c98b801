#include "doc/arena.hpp"

#include <algorithm>
#include <array>
#include <bit>

namespace loomstave_doc {

namespace {

// The blocks of the documents a thread let go of, kept for the next ones it
// reads: a thread that reads document after document takes its blocks from
// here, their pages touched already, rather than from the heap, which may
// have handed them back to the system in between (and must then fault them
// in again, on every thread at once). Only blocks of the growing sizes are
// kept, at most kMost bytes of them per thread.
class Spare {
 public:
  static constexpr std::size_t kClasses = 5;  // FIRST_BLOCK, twice that, ... MAX_BLOCK
  static constexpr std::size_t kMost = std::size_t{4} << 20;
  static_assert(Arena::FIRST_BLOCK << (kClasses - 1) == Arena::MAX_BLOCK);

  Spare() = default;
  Spare(const Spare&) = delete;
  Spare& operator=(const Spare&) = delete;
  ~Spare() {
    for (std::size_t c = 0; c < kClasses; ++c) {
      for (std::size_t i = 0; i < count_[c]; ++i) ::operator delete(blocks_[c][i], size_of(c));
    }
  }

  // A kept block of `size` bytes, or nullptr.
  void* take(std::size_t size) noexcept {
    const std::size_t c = class_of(size);
    if (c == kClasses || count_[c] == 0) return nullptr;
    bytes_ -= size;
    return blocks_[c][--count_[c]];
  }
  // Keeps the block if there is room for it; false when the caller must
  // free it.
  bool keep(void* block, std::size_t size) noexcept {
    const std::size_t c = class_of(size);
    if (c == kClasses || bytes_ + size > kMost || count_[c] == kPerClass) return false;
    blocks_[c][count_[c]++] = block;
    bytes_ += size;
    return true;
  }

 private:
  static constexpr std::size_t kPerClass = kMost / Arena::FIRST_BLOCK;
  static constexpr std::size_t size_of(std::size_t c) noexcept { return Arena::FIRST_BLOCK << c; }
  static std::size_t class_of(std::size_t size) noexcept {
    if (size < Arena::FIRST_BLOCK || size > Arena::MAX_BLOCK || !std::has_single_bit(size)) return kClasses;
    return static_cast<std::size_t>(std::countr_zero(size / Arena::FIRST_BLOCK));
  }

  std::array<std::array<void*, kPerClass>, kClasses> blocks_{};
  std::array<std::size_t, kClasses> count_{};
  std::size_t bytes_ = 0;
};

thread_local Spare spare;

}  // namespace

Arena::~Arena() {
  for (auto run = runs_.rbegin(); run != runs_.rend(); ++run) run->destroy(run->first, run->count);
  for (Block* block = last_; block != nullptr;) {
    Block* previous = block->previous;
    const std::size_t size = block->size;
    if (!spare.keep(block, size)) ::operator delete(static_cast<void*>(block), size);
    block = previous;
  }
}

std::byte* Arena::allocate_in_new_block(std::size_t size, std::size_t align) {
  // The header is padded to the strictest alignment, so that every block's
  // data starts aligned for any object.
  constexpr std::size_t header = (sizeof(Block) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
  const std::size_t wanted = header + size + align;
  const std::size_t block_size = std::max(next_size_, wanted);
  void* kept = spare.take(block_size);
  auto* block = static_cast<Block*>(kept != nullptr ? kept : ::operator new(block_size));
  block->previous = last_;
  block->size = block_size;
  last_ = block;
  reserved_ += block_size;
  next_size_ = std::min(next_size_ * 2, MAX_BLOCK);
  cursor_ = reinterpret_cast<std::byte*>(block) + header;
  end_ = reinterpret_cast<std::byte*>(block) + block_size;
  return allocate(size, align);
}

}  // namespace loomstave_doc
