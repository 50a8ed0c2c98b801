// Threads inside an engine: a pool over independent items (revs, line
// chunks) whose results are handed back in item order, so that what an
// engine prints or writes never depends on the number of threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace loomstave_store::parallel {

// The most threads a run is worth, on a machine where the process may run
// on `cpus` CPUs: never more than max(16, 4 × cpus), whatever was asked for.
[[nodiscard]] constexpr std::size_t most_threads(std::size_t cpus) noexcept {
  return std::max<std::size_t>(16, 4 * std::max<std::size_t>(cpus, 1));
}

// How a run ended: `starved` is the item that could not have the memory,
// descriptors or threads it needed (its work threw std::bad_alloc, or its
// result was one the `starved` predicate named), where the run stopped
// before committing it; nothing when every item was committed or a commit
// said stop.
struct Ran {
  std::optional<std::size_t> starved;
};

// The predicate of a run whose results never mean starvation.
struct NeverStarved {
  template <class R>
  constexpr bool operator()(const R&) const noexcept {
    return false;
  }
};

// Runs work(i) for every i in [0, count) on up to `threads` threads and hands
// each result to commit(i, std::move(result)) on the calling thread, strictly
// in index order. At most `window` items are started ahead of the next one to
// be committed, which bounds the results held at once.
//
// commit returns true to go on and false to stop: then no item past the
// committed one is started, the items in flight run to their end and their
// results are dropped, and ordered() returns once every worker has stopped.
// With threads <= 1 everything runs on the calling thread, one item at a time
// (work(0), commit(0), work(1), …), exactly as a plain loop would.
//
// An item that starves (above) ends the run where it stands in index order,
// as a stop would, and is not committed: the caller decides whether to run
// it again with fewer threads. Threads that the system will not give mean a
// run on those it gave (on the calling thread alone if none).
//
// work must be safe to call from several threads at once for different i;
// commit is only ever called on the calling thread.
template <class Work, class Commit, class Starved = NeverStarved>
Ran ordered(std::size_t count, std::size_t threads, std::size_t window, Work&& work, Commit&& commit,
            Starved&& starved = {}) {
  using Result = std::invoke_result_t<Work&, std::size_t>;
  // A result, or nothing when the item starved.
  const auto attempt = [&](std::size_t i) -> std::optional<Result> {
    try {
      std::optional<Result> result(std::in_place, work(i));
      if (starved(*result)) return std::nullopt;
      return result;
    } catch (const std::bad_alloc&) {
      return std::nullopt;
    }
  };
  const auto plainly = [&](std::size_t from) -> Ran {
    for (std::size_t i = from; i < count; ++i) {
      std::optional<Result> result = attempt(i);
      if (!result) return Ran{i};
      if (!commit(i, std::move(*result))) return {};
    }
    return {};
  };
  if (threads <= 1 || count <= 1) {
    return plainly(0);
  }
  // No more threads, and no more result slots, than there are items: a huge
  // thread count asks for nothing more than a plain count would.
  threads = std::min(threads, count);
  window = std::min(std::max(window, threads), count);

  std::mutex mutex;
  std::condition_variable ready;  // a result arrived (the committer waits)
  std::condition_variable room;   // the window moved or stop was asked (workers wait)
  // A slot holds its item's outcome once the item has run: a result, or
  // nothing for an item that starved.
  std::vector<std::optional<std::optional<Result>>> slots(window);
  std::size_t next_start = 0;   // the next item a worker takes
  std::size_t next_commit = 0;  // the next item to commit
  bool stop = false;
  // Who sleeps, so that a change wakes only a thread it lets go on: the
  // committer waits for one slot alone, and each commit lets one more item
  // start. A wake-up is dear (in a virtual machine it is an interrupt to
  // another processor), and waking every worker at every commit cost more
  // than the commit.
  bool committer_waits = false;
  std::size_t workers_waiting = 0;

  auto worker = [&] {
    for (;;) {
      std::size_t i;
      {
        std::unique_lock lock(mutex);
        const auto may_start = [&] { return stop || next_start >= count || next_start < next_commit + window; };
        if (!may_start()) {
          ++workers_waiting;
          room.wait(lock, may_start);
          --workers_waiting;
        }
        if (stop || next_start >= count) return;
        i = next_start++;
      }
      std::optional<Result> result = attempt(i);
      bool wake = false;
      {
        std::lock_guard lock(mutex);
        if (stop) return;
        slots[i % window].emplace(std::move(result));
        wake = committer_waits && i == next_commit;
      }
      if (wake) ready.notify_one();
    }
  };

  std::vector<std::jthread> pool;
  try {
    pool.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(worker);
  } catch (const std::system_error&) {
    // The system gave fewer threads than asked for: go on with those it gave.
  } catch (const std::bad_alloc&) {
    // So did the memory for one more.
  }
  if (pool.empty()) {
    return plainly(0);
  }
  // However the committing ends, a commit that throws included, the workers
  // are told to stop and joined before the slots go.
  struct Joined {
    std::mutex& mutex;
    bool& stop;
    std::condition_variable& room;
    std::vector<std::jthread>& pool;
    ~Joined() {
      {
        std::lock_guard lock(mutex);
        stop = true;
      }
      room.notify_all();
      pool.clear();
    }
  } joined{mutex, stop, room, pool};

  Ran ran;
  for (;;) {
    std::optional<std::optional<Result>> outcome;
    {
      std::unique_lock lock(mutex);
      if (next_commit >= count) break;
      committer_waits = true;
      ready.wait(lock, [&] { return slots[next_commit % window].has_value(); });
      committer_waits = false;
      outcome = std::move(slots[next_commit % window]);
      slots[next_commit % window].reset();
    }
    const std::size_t i = next_commit;
    const bool go_on = outcome->has_value() && commit(i, std::move(**outcome));
    if (!outcome->has_value()) ran.starved = i;
    bool wake = false;
    {
      std::lock_guard lock(mutex);
      ++next_commit;
      if (!go_on) stop = true;
      wake = workers_waiting > 0;
    }
    if (!go_on) {
      room.notify_all();
      break;
    }
    if (wake) room.notify_one();
  }
  return ran;
}

}  // namespace loomstave_store::parallel
