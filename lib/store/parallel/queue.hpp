// Items handed from one producing thread to the threads of a run, in order:
// the producer waits while `ahead` items are in and not yet taken, and stops
// waiting (and keeps nothing) once the consumers have let the items go.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace loomstave_store::parallel {

template <class T>
class Queue {
 public:
  explicit Queue(std::size_t ahead) : ahead_(ahead) {}

  // Hands on the next item; waits for room first. Dropped once let go.
  void put(T&& item) {
    std::unique_lock lock(mutex_);
    const auto has_room = [&] { return gone_ || items_.size() - taken_ < ahead_; };
    if (!has_room()) {
      producer_waits_ = true;
      room_.wait(lock, has_room);
      producer_waits_ = false;
    }
    if (gone_) return;
    items_.push_back(std::move(item));
    // Only a consumer that sleeps needs waking (a wake-up is dear).
    if (takers_waiting_ > 0) arrived_.notify_all();
  }
  // No more items will come.
  void finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    arrived_.notify_all();
  }
  // Item i once it is in; nothing when fewer come. Every item is taken once,
  // in order of i.
  std::optional<T> take(std::size_t i) {
    std::unique_lock lock(mutex_);
    const auto in = [&] { return items_.size() > i || finished_; };
    if (!in()) {
      ++takers_waiting_;
      arrived_.wait(lock, in);
      --takers_waiting_;
    }
    if (items_.size() <= i) return std::nullopt;
    ++taken_;
    if (producer_waits_) room_.notify_one();
    return std::exchange(items_[i], T());
  }
  // The consumers want no more: the producer stops waiting and what it puts
  // is dropped.
  void let_go() {
    std::lock_guard lock(mutex_);
    gone_ = true;
    room_.notify_all();
  }
  [[nodiscard]] bool gone() {
    std::lock_guard lock(mutex_);
    return gone_;
  }

 private:
  const std::size_t ahead_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::condition_variable room_;
  std::vector<T> items_;
  std::size_t taken_ = 0;
  std::size_t takers_waiting_ = 0;
  bool producer_waits_ = false;
  bool finished_ = false;
  bool gone_ = false;
};

}  // namespace loomstave_store::parallel
