// The engine of `verify`: the manifest walk of the log, then every rev the
// log created checked twice over, first its stamp, then its document and the
// artwork the document places.
#pragma once

#include <cstddef>

#include "store/dump/listing.hpp"
#include "store/progress.hpp"
#include "store/storage/any.hpp"
#include "store/storage/io_error.hpp"

namespace loomstave_store::dump {

struct VerifyOptions {
  // The threads the passes over the revs run on; the listing is the same
  // for any number.
  std::size_t threads = 1;
};

// Proves the container at the storage whole, telling `progress` of its two
// passes over the revs: "stamps", then "reads". Fails when the manifest
// cannot be read as text, the container cannot be opened, or the memory or
// descriptors a pass needs cannot be had even on one thread; every finding
// about the container is the listing's, not a failure.
IoResult<Listing> verify(AnyStorage storage, Progress& progress = no_progress(), const VerifyOptions& options = {});

}  // namespace loomstave_store::dump
