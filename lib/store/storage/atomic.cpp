/*
 * Builds the invalid-input error, without an errno, that write_atomically returns when the
 * temporary's name is taken.
 */
#include "store/storage/atomic.hpp"

namespace loomstave_store {

IoError temporary_in_the_way(std::string location) {
  return IoError::invalid_input(
      fmt::format("{} is in the way: loomstave writes a temporary under that name, and what stands there is not one it "
                  "left behind; remove it and run again",
                  location));
}

}  // namespace loomstave_store
