/*
 * Shares one memory allowance among threads, making a holder wait when its claim does not fit yet.
 * One mutex guards the seats, the lowest unfinished item and the cancel marks, and one condition
 * variable wakes the waiters when one of these changes. A holder takes a seat, then for each item
 * calls begin, hold as its needs change, and end, which can make a waiter's item the first.
 */
#include "store/parallel/budget.hpp"

#include <algorithm>
#include <cassert>

namespace loomstave_store::parallel {

// keep_ divides by holders_, which is declared before it and is at least 1. A slack of 64 MiB and
// 4 holders give 8 MiB each, so the kept shares together take at most half the slack.
Budget::Budget(std::size_t bound, std::size_t slack, std::size_t holders)
    : bound_(bound), slack_(slack), holders_(std::max<std::size_t>(holders, 1)), keep_(slack / 2 / holders_) {}

void Budget::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  changed_.notify_all();
}

void Budget::cancel_after(std::size_t item) {
  {
    std::lock_guard lock(mutex_);
    // Only ever lowered, so of several faults the earliest counts.
    last_ = std::min(last_, item);
  }
  changed_.notify_all();
}

bool Budget::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

std::size_t Budget::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

std::size_t Budget::others(const Seat& seat, std::size_t held) const noexcept {
  // Seats not taken yet may be taken, and keep() held, at any time.
  std::size_t sum = (holders_ - seats_.size()) * keep_;
  for (const Seat* s : seats_) {
    if (first(*s)) {
      sum += keep_;
    } else {
      // The asking seat counts with what it wants, so a grant is judged by the state it would lead
      // to.
      sum += s == &seat ? std::max(held, keep_) : counted(*s);
    }
  }
  return sum;
}

void Budget::note_peak() {
  std::size_t sum = 0;
  for (const Seat* s : seats_) sum += counted(*s);
  // Seats not taken yet are counted too: they may take keep() at any time.
  sum += (holders_ - seats_.size()) * keep_;
  peak_ = std::max(peak_, sum);
}

Budget::Holder::Holder(Budget& budget) : budget_(&budget) {
  std::lock_guard lock(budget_->mutex_);
  assert(budget_->seats_.size() < budget_->holders_);
  budget_->seats_.push_back(&seat_);
}

Budget::Holder::~Holder() {
  {
    std::lock_guard lock(budget_->mutex_);
    assert(!seat_.busy && seat_.held <= budget_->keep_);
    auto& seats = budget_->seats_;
    seats.erase(std::find(seats.begin(), seats.end(), &seat_));
  }
  budget_->changed_.notify_all();
}

void Budget::Holder::begin(std::size_t item) {
  {
    std::lock_guard lock(budget_->mutex_);
    assert(!seat_.busy);
    seat_.busy = true;
    seat_.item = item;
  }
}

void Budget::Holder::end() {
  {
    std::lock_guard lock(budget_->mutex_);
    assert(seat_.busy && seat_.held <= budget_->keep_);
    Budget& b = *budget_;
    seat_.busy = false;
    // Items may end out of order: if 1 and 2 end while 0 runs, they wait in finished_, and the end
    // of 0 moves lowest_ to 3.
    if (seat_.item == b.lowest_) {
      ++b.lowest_;
      while (!b.finished_.empty() && *b.finished_.begin() == b.lowest_) {
        b.finished_.erase(b.finished_.begin());
        ++b.lowest_;
      }
    } else {
      b.finished_.insert(seat_.item);
    }
  }
  budget_->changed_.notify_all();
}

bool Budget::Holder::hold(std::size_t bytes) {
  Budget& b = *budget_;
  std::unique_lock lock(b.mutex_);
  // Less than is held, or within keep() (which is counted already): no one
  // can be short of it.
  if (bytes <= seat_.held || bytes <= b.keep_) {
    const bool less = bytes < seat_.held;
    seat_.held = bytes;
    b.note_peak();
    lock.unlock();
    if (less) b.changed_.notify_all();
    return true;
  }
  if (!seat_.busy || bytes > b.bound_ || b.refused(seat_)) {
    return false;
  }
  b.changed_.wait(lock, [&] { return b.refused(seat_) || b.first(seat_) || b.others(seat_, bytes) <= b.slack_; });
  // A cancel also ends the wait, and wins even if the bytes would fit by now.
  if (b.refused(seat_)) {
    return false;
  }
  seat_.held = bytes;
  b.note_peak();
  return true;
}

}  // namespace loomstave_store::parallel
