// Revision numbers. Rev 0 is the empty diagram, the visible state before the
// first edit; edit, undo and redo rows create revs 1, 2, 3, ... in order.
#pragma once

#include <cstdint>

namespace loomstave_doc {

using Rev = std::uint64_t;

}  // namespace loomstave_doc
