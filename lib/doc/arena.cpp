/*
 * Tears the arena down and grows it: when the current block cannot fit a request, a new one is
 * linked in and the inline allocate is retried there.
 */
#include "doc/arena.hpp"

#include <algorithm>

namespace loomstave_doc {

Arena::~Arena() {
  // Destructors run before any block is freed, because the objects live inside the blocks.
  for (auto run = runs_.rbegin(); run != runs_.rend(); ++run) run->destroy(run->first, run->count);
  for (Block* block = last_; block != nullptr;) {
    Block* previous = block->previous;
    ::operator delete(static_cast<void*>(block), block->size);
    block = previous;
  }
}

std::byte* Arena::allocate_in_new_block(std::size_t size, std::size_t align) {
  // The header is padded to the strictest alignment, so that every block's
  // data starts aligned for any object.
  constexpr std::size_t header = (sizeof(Block) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
  // The extra align bytes cover any padding, so the retry below fits and cannot recurse again.
  const std::size_t wanted = header + size + align;
  const std::size_t block_size = std::max(next_size_, wanted);
  auto* block = static_cast<Block*>(::operator new(block_size));
  block->previous = last_;
  block->size = block_size;
  last_ = block;
  reserved_ += block_size;
  // Successive sizes are 16, 32, 64, 128, then 256 KiB; an oversized request also advances this.
  next_size_ = std::min(next_size_ * 2, MAX_BLOCK);
  // Space left in the previous block is abandoned.
  cursor_ = reinterpret_cast<std::byte*>(block) + header;
  end_ = reinterpret_cast<std::byte*>(block) + block_size;
  return allocate(size, align);
}

}  // namespace loomstave_doc
