// The release side of the container lock: the entry "lock" at the root.
#pragma once

#include <string>

#include <fmt/format.h>

#include "store/logging.hpp"
#include "store/storage/layout.hpp"
#include "store/storage/storage.hpp"

namespace loomstave_store::lock {

inline constexpr std::string_view TARGET = "loomstave_store::lock";

// Removes the lock entry (a file, or an empty directory). A failure is not
// returned: it is logged as a warning and dropped.
template <Storage S>
void release(S& storage) {
  IoResult<void> removed = ready_now(storage.remove(Entry(std::string(layout::kLock))));
  if (removed) {
    return;
  }
  if (logging::enabled(spdlog::level::warn, TARGET)) {
    logging::event(
        spdlog::level::warn, TARGET,
        fmt::format("the lock on {} was not released: {}", storage.name().text(), removed.error().display()));
  }
}

}  // namespace loomstave_store::lock
