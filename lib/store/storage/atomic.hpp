// Atomic replacement of one file through a temporary beside it.
#pragma once

#include <string>

#include "doc/bytes.hpp"
#include "store/storage/io_error.hpp"

namespace loomstave_store {

// Writes `bytes` to ".NAME.tmp" beside the target, syncs it, renames it over
// the target and syncs the directory. A reader sees either the old or the
// new content. A symbolic link at the target is followed (its destination is
// replaced and the link stays); one at the temporary name is not.
IoResult<void> write_atomically(const std::string& path, loomstave_doc::ByteView bytes);

// Makes the entries of a directory durable: opens it read-only, fsyncs it and
// closes it (after a rename, a link or a removal in it).
IoResult<void> sync_directory(const std::string& dir);

}  // namespace loomstave_store
