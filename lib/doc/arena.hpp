// A monotonic arena: the records of one document are constructed in a few
// large blocks taken from the heap (each twice the size of the last, up to a
// cap) instead of one heap allocation each. Nothing is freed one by one: the
// arena destroys every object it made, newest first, and returns its blocks
// when it is itself destroyed.
//
// One thread fills an arena; documents read on several threads at once each
// have their own. The objects, once made, are plain memory: any thread may
// read them, and whichever thread drops the arena's last owner destroys them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace loomstave_doc {

class Arena {
 public:
  // The first block and the largest a block grows to; an object larger than
  // the block in turn gets a block of its own size. Once blocks stop growing,
  // the space held beyond the objects stays under one block: with a document
  // in flight on every thread, that is kept small.
  static constexpr std::size_t FIRST_BLOCK = 16 * 1024;
  static constexpr std::size_t MAX_BLOCK = 256 * 1024;

  Arena() noexcept = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();

  // Constructs a T in the arena and returns it; it lives as long as the arena.
  // If the constructor throws, its memory stays unused and nothing leaks.
  template <class T, class... Args>
  [[nodiscard]] T& make(Args&&... args) {
    static_assert(alignof(T) <= alignof(std::max_align_t), "blocks are aligned for std::max_align_t");
    std::byte* at = allocate(sizeof(T), alignof(T));
    if constexpr (std::is_trivially_destructible_v<T>) {
      return *::new (static_cast<void*>(at)) T(std::forward<Args>(args)...);
    } else {
      // Objects of one type made one after the other lie side by side: one
      // run records them all for destruction. The run is recorded before the
      // constructor runs, so that recording cannot fail after it (and it is
      // found again by index, should the constructor itself use the arena).
      std::size_t run = runs_.size() - 1;
      if (runs_.empty() || runs_[run].destroy != &destroy_run<T> ||
          runs_[run].first + runs_[run].count * sizeof(T) != at) {
        runs_.push_back(Run{&destroy_run<T>, at, 0});
        run = runs_.size() - 1;
      }
      T* object = ::new (static_cast<void*>(at)) T(std::forward<Args>(args)...);
      ++runs_[run].count;
      return *object;
    }
  }

  // Bytes taken from the heap for blocks so far.
  [[nodiscard]] std::size_t reserved() const noexcept { return reserved_; }
  // Bytes handed out to objects so far (with their alignment padding).
  [[nodiscard]] std::size_t used() const noexcept { return used_; }

 private:
  struct Block {
    Block* previous;
    std::size_t size;  // of the whole block, this header included
  };
  // `count` objects of one type, contiguous from `first`.
  struct Run {
    void (*destroy)(std::byte* first, std::size_t count) noexcept;
    std::byte* first;
    std::size_t count;
  };

  template <class T>
  static void destroy_run(std::byte* first, std::size_t count) noexcept {
    for (std::size_t i = count; i-- > 0;) std::launder(reinterpret_cast<T*>(first + i * sizeof(T)))->~T();
  }

  [[nodiscard]] std::byte* allocate(std::size_t size, std::size_t align) {
    const auto cursor = reinterpret_cast<std::uintptr_t>(cursor_);
    const std::uintptr_t aligned = (cursor + (align - 1)) & ~static_cast<std::uintptr_t>(align - 1);
    const std::size_t padding = aligned - cursor;
    if (cursor_ != nullptr && padding + size <= static_cast<std::size_t>(end_ - cursor_)) {
      cursor_ += padding;
      std::byte* at = cursor_;
      cursor_ += size;
      used_ += padding + size;
      return at;
    }
    return allocate_in_new_block(size, align);
  }
  [[nodiscard]] std::byte* allocate_in_new_block(std::size_t size, std::size_t align);

  std::byte* cursor_ = nullptr;
  std::byte* end_ = nullptr;
  Block* last_ = nullptr;
  std::size_t next_size_ = FIRST_BLOCK;
  std::size_t reserved_ = 0;
  std::size_t used_ = 0;
  std::vector<Run> runs_;
};

}  // namespace loomstave_doc
