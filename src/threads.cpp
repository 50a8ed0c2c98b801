/*
 * Works out a thread count: the environment's value if it is a positive number, else the CPU count
 * from the affinity mask, capped by the store's own maximum.
 */
#include "threads.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "store/parallel/ordered.hpp"

namespace cli {

std::size_t threads_from(const char* value, std::size_t cpus) noexcept {
  cpus = std::max<std::size_t>(cpus, 1);
  if (value == nullptr) return cpus;
  const char* end = value + std::strlen(value);
  if (value == end || *value < '0' || *value > '9') return cpus;
  std::size_t n = 0;
  const auto [ptr, ec] = std::from_chars(value, end, n);
  // For "4x" the parse yields 4 but stops short of `end`, so the value is rejected and `cpus`
  // returned.
  if (ec != std::errc() || ptr != end || n == 0) return cpus;
  return n;
}

std::size_t affinity_cpus() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

std::size_t engine_threads() {
  const std::size_t cpus = affinity_cpus();
  return std::min(threads_from(std::getenv("LOOMSTAVE_THREADS"), cpus), loomstave_store::parallel::most_threads(cpus));
}

}  // namespace cli
