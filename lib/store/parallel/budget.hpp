// One bound on the memory that the threads of an engine hold together for
// their items (a rev's decompressed content), so that running more threads
// never lets a run hold more than one thread may.
//
// The rule, which cannot deadlock: the first unfinished item (the lowest
// index not yet finished) may always hold up to `bound` at once, without
// waiting; every other holder together may hold at most `slack`, and a
// holder that asks for more than that leaves waits for earlier items to
// finish (or for its own item to become the first). So all holders together
// never hold more than bound + slack, and the first item always goes on: it
// waits for nothing, every item becomes the first in turn, and nobody waits
// for an item later than their own.
//
// Each holder may keep up to keep() bytes between its items (a buffer for the
// next one); that much is counted for every holder at all times, busy or not,
// and the others' share leaves room for the first item's holder to keep as
// much once its item ends.
//
// Holders are meant for the threads of a parallel::ordered run: each item
// is begun and ended on one holder, items are begun in increasing order of
// index (each exactly once, unless the run is cancelled), and a holder
// works on one item at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <vector>

namespace loomstave_store::parallel {

class Budget {
 public:
  class Holder;

  // A budget for at most `holders` holders (at least 1): the first item may
  // hold `bound` bytes, the others together `slack` bytes.
  Budget(std::size_t bound, std::size_t slack, std::size_t holders);
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;
  // Every holder must be gone first.
  ~Budget() = default;

  // What a holder may keep between items without asking, and what is
  // counted for it whatever it holds less: slack / (2 × holders).
  [[nodiscard]] std::size_t keep() const noexcept { return keep_; }
  [[nodiscard]] std::size_t bound() const noexcept { return bound_; }
  [[nodiscard]] std::size_t slack() const noexcept { return slack_; }

  // Ends the run: every wait returns at once and every later request for
  // more is refused, so that the items still running come to an end.
  void cancel();
  [[nodiscard]] bool cancelled() const;
  // The same for the items after `item` alone (an item past a fault that
  // ends the run wherever it is found): the items up to it go on as before.
  void cancel_after(std::size_t item);

  // The most that all holders together have held at once, counting each at
  // least keep(): a figure for tests.
  [[nodiscard]] std::size_t peak() const;

 private:
  struct Seat {
    std::size_t held = 0;
    bool busy = false;
    std::size_t item = 0;
  };

  [[nodiscard]] std::size_t counted(const Seat& seat) const noexcept { return seat.held > keep_ ? seat.held : keep_; }
  [[nodiscard]] bool first(const Seat& seat) const noexcept { return seat.busy && seat.item == lowest_; }
  [[nodiscard]] bool refused(const Seat& seat) const noexcept { return cancelled_ || seat.item > last_; }
  // What the holders hold together, each counted at least keep() (the
  // seats not taken yet too), the first item's holder as keep() alone, and
  // `seat` as holding `held`: at most slack for a grant to any holder but
  // the first item's.
  [[nodiscard]] std::size_t others(const Seat& seat, std::size_t held) const noexcept;
  void note_peak();

  const std::size_t bound_;
  const std::size_t slack_;
  const std::size_t holders_;
  const std::size_t keep_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seat*> seats_;
  std::size_t lowest_ = 0;          // the lowest index not yet finished
  std::set<std::size_t> finished_;  // finished items above it
  bool cancelled_ = false;
  std::size_t last_ = static_cast<std::size_t>(-1);  // items after it are cancelled
  std::size_t peak_ = 0;
};

// One thread's share of a budget. Not safe to use from two threads at once.
class Budget::Holder {
 public:
  // Takes one of the budget's seats (there must be one left); the budget
  // must outlive the holder.
  explicit Holder(Budget& budget);
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  // Gives the seat back; whatever is held must have been let go of.
  ~Holder();

  // Work on `item` starts; it must not have been begun before.
  void begin(std::size_t item);
  // The item is finished. The holder must by then hold at most keep().
  void end();

  // Holding `bytes` from now on (the total, not an increase). Less than is
  // held, or up to keep(), never waits; more waits as the budget's rule
  // says, and is refused (false, nothing changes) once the budget is
  // cancelled for the holder's item, or when it is more than the bound or
  // asked outside an item. A holder
  // lets go of memory before it says it holds less, and asks before it
  // takes more.
  [[nodiscard]] bool hold(std::size_t bytes);

  [[nodiscard]] std::size_t held() const noexcept { return seat_.held; }
  [[nodiscard]] std::size_t keep() const noexcept { return budget_->keep(); }

 private:
  Budget* budget_;
  Seat seat_;
};

}  // namespace loomstave_store::parallel
