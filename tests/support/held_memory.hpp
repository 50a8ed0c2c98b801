// The memory backend as a backend held in memory: a container over it reads
// every entry at opening and queues its writes (the container's held state,
// which a directory never takes).
#pragma once

#include "store/storage/memory.hpp"

namespace loomstave_test {

struct HeldMemoryStorage : loomstave_store::MemoryStorage {
  static constexpr bool held_in_memory = true;
  using MemoryStorage::MemoryStorage;
};

static_assert(loomstave_store::Storage<HeldMemoryStorage>);

}  // namespace loomstave_test
