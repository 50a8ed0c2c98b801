/*
 * Cuts a stream into chunks of whole lines while it is being read. The reader fills the span from
 * room(), reports the bytes with landed(), repeats, and calls finish() at the end. cut() hands the
 * full buffer on and carries the bytes past the edge into the next one, taken from Spares if one
 * fits. Spares locks around its list; Cutter has no lock and serves one thread at a time.
 */
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "internal/cutter.hpp"

namespace loomstave_store::dump::chunks {

Text Spares::take(std::size_t least) {
  std::lock_guard lock(mutex_);
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->capacity < least) continue;
    Text text = std::move(*it);
    kept_.erase(it);
    text.size = 0;
    return text;
  }
  return Text{};
}

void Spares::give(Text&& text) {
  Text gone;  // let go of outside the lock
  {
    std::lock_guard lock(mutex_);
    if (kept_.size() < most_) {
      kept_.push_back(std::move(text));
      return;
    }
    gone = std::move(text);
  }
}

Cutter::Cutter(std::size_t chunk, HandOff hand_off, Spares* spares)
    : chunk_(std::max<std::size_t>(chunk, 1)), hand_off_(std::move(hand_off)), spares_(spares) {}

std::span<std::uint8_t> Cutter::room() {
  // With a chunk of 100 KiB and 40 KiB held, this is 60 + 64 = 124 KiB.
  const std::size_t want = current_.size < chunk_ ? chunk_ - current_.size + kPast : kPast;
  if (current_.capacity - current_.size < want) {
    grow(current_, current_.size + want);
  }
  return {reinterpret_cast<std::uint8_t*>(current_.bytes.get()) + current_.size, want};
}

void Cutter::landed(std::size_t n) {
  current_.size += n;
  while (true) {
    const std::string_view text = current_.view();
    // A chunk cannot end before chunk_ - 1, and the bytes from there to searched_ are known to
    // hold no feed, so a line longer than a chunk is not scanned again at each read.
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

void Cutter::finish() {
  if (current_.size == 0) return;
  cut(current_.size);
}

void Cutter::grow(Text& text, std::size_t least) {
  const std::size_t capacity = std::max(least, text.capacity * 2);
  auto bytes = std::make_unique_for_overwrite<char[]>(capacity);
  if (text.size > 0) std::memcpy(bytes.get(), text.bytes.get(), text.size);
  text.bytes = std::move(bytes);
  text.capacity = capacity;
}

void Cutter::cut(std::size_t end) {
  const std::size_t left = current_.size - end;
  // With a 4 MiB chunk this asks for 1 MiB + 64 KiB, or for `left` if that is more; room() grows
  // the buffer when needed.
  const std::size_t least = std::max(left, std::min(chunk_, kPast * 16) + kPast);
  Text rest = spares_ != nullptr ? spares_->take(least) : Text{};
  if (rest.capacity < least) grow(rest, least);
  if (left > 0) std::memcpy(rest.bytes.get(), current_.bytes.get() + end, left);
  rest.size = left;
  current_.size = end;
  searched_ = 0;
  // The exchange happens before the call, so the cutter already holds the rest when hand_off_
  // runs.
  hand_off_(std::exchange(current_, std::move(rest)));
}

}  // namespace loomstave_store::dump::chunks
