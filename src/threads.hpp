// How many threads the engines run on: LOOMSTAVE_THREADS, else the CPUs the
// process may run on, and never more than a run is worth.
#pragma once

#include <cstddef>

namespace cli {

// The rule for the variable's value (null when unset) and a CPU count: a
// positive decimal integer wins, anything else (0, a sign, spaces, garbage, a
// value that does not fit) gives `cpus`.
std::size_t threads_from(const char* value, std::size_t cpus) noexcept;

// The CPUs in this process's affinity mask (1 if it cannot be read).
std::size_t affinity_cpus() noexcept;

// The engines' thread count for this process: the variable's rule over the
// affinity mask, at most parallel::most_threads of it.
std::size_t engine_threads();

}  // namespace cli
