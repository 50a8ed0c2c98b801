// Threads inside an engine: a pool over independent items (revs, line
// chunks) whose results are handed back in item order, so that what an
// engine prints or writes never depends on the number of threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace loomstave_store::parallel {

// The number of threads an engine uses: the value of LOOMSTAVE_THREADS when
// it is a positive integer, else the CPUs in the process's affinity mask (at
// least 1). Read afresh on every call; nothing is logged for a bad value.
std::size_t default_threads();

// The rule behind default_threads(), for a given variable value (null when
// unset) and CPU count: a positive decimal integer wins, anything else (0,
// a sign, spaces, garbage, a value that does not fit) gives `cpus`.
std::size_t threads_from(const char* value, std::size_t cpus) noexcept;

// The CPUs in this process's affinity mask (1 if it cannot be read).
std::size_t affinity_cpus() noexcept;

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
// work must be safe to call from several threads at once for different i;
// commit is only ever called on the calling thread.
template <class Work, class Commit>
void ordered(std::size_t count, std::size_t threads, std::size_t window, Work&& work, Commit&& commit) {
  using Result = std::invoke_result_t<Work&, std::size_t>;
  if (threads <= 1 || count <= 1) {
    for (std::size_t i = 0; i < count; ++i) {
      if (!commit(i, work(i))) return;
    }
    return;
  }
  // No more threads, and no more result slots, than there are items: a huge
  // thread count asks for nothing more than a plain count would.
  threads = std::min(threads, count);
  window = std::min(std::max(window, threads), count);

  std::mutex mutex;
  std::condition_variable ready;  // a result arrived (the committer waits)
  std::condition_variable room;   // the window moved or stop was asked (workers wait)
  std::vector<std::optional<Result>> slots(window);
  std::size_t next_start = 0;   // the next item a worker takes
  std::size_t next_commit = 0;  // the next item to commit
  bool stop = false;

  auto worker = [&] {
    for (;;) {
      std::size_t i;
      {
        std::unique_lock lock(mutex);
        room.wait(lock, [&] { return stop || next_start >= count || next_start < next_commit + window; });
        if (stop || next_start >= count) return;
        i = next_start++;
      }
      Result result = work(i);
      {
        std::lock_guard lock(mutex);
        if (stop) return;
        slots[i % window].emplace(std::move(result));
      }
      ready.notify_one();
    }
  };

  std::vector<std::jthread> pool;
  pool.reserve(threads);
  try {
    for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(worker);
  } catch (const std::system_error&) {
    // The system gave fewer threads than asked for: go on with those it gave.
  }
  if (pool.empty()) {
    for (std::size_t i = 0; i < count; ++i) {
      if (!commit(i, work(i))) return;
    }
    return;
  }

  for (;;) {
    std::optional<Result> result;
    {
      std::unique_lock lock(mutex);
      if (next_commit >= count) break;
      ready.wait(lock, [&] { return slots[next_commit % window].has_value(); });
      result = std::move(slots[next_commit % window]);
      slots[next_commit % window].reset();
    }
    const std::size_t i = next_commit;
    const bool go_on = commit(i, std::move(*result));
    {
      std::lock_guard lock(mutex);
      ++next_commit;
      if (!go_on) stop = true;
    }
    room.notify_all();
    if (!go_on) break;
  }
  pool.clear();  // joins: every worker has returned before the slots go
}

}  // namespace loomstave_store::parallel
