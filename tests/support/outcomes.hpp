// A migration's outcome as one text, for comparing outcomes and for failure
// messages.
#pragma once

#include <string>

#include "store/migrate/migrate.hpp"

namespace loomstave_test {

inline std::string said(const loomstave_store::migrate::Outcome& outcome) {
  return outcome ? "succeeded: " + outcome->display() : "failed: " + outcome.error().display();
}

}  // namespace loomstave_test
