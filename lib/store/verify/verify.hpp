// The engine of `verify`: the manifest walk of the log, then every rev the
// log created checked twice over, first its stamp, then its document and the
// artwork the document places; and anchors from outside, which the history
// must reach.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doc/rev.hpp"
#include "store/dump/finding.hpp"
#include "store/dump/listing.hpp"
#include "store/manifest/record.hpp"
#include "store/progress.hpp"
#include "store/storage/any.hpp"
#include "store/storage/io_error.hpp"

namespace loomstave_store::dump {

struct VerifyOptions {
  // The threads the passes over the revs run on; the result is the same for
  // any number.
  std::size_t threads = 1;
  // Go on past the first fault: every rev's stamp and every rev's document,
  // and after a break the revs of the rows verified before it.
  bool all = false;
  // The container is sound only if its head digest is this one.
  std::optional<Digest> expect_head;
  // ... and only if this is the genesis link or the digest of one of its
  // verified rows (the history up to that row is unchanged).
  std::optional<Digest> expect_prefix;
};

// "head {} is not the expected {}"
[[nodiscard]] std::string head_mismatch(const Digest& head, const Digest& expected);
// "no row of the history has the digest {}"
[[nodiscard]] std::string prefix_missing(const Digest& expected);

// Everything verify found.
struct Verification {
  enum class End { Clean, Unfinished, Break };

  std::string name;  // the manifest's location text
  std::size_t rows_verified = 0;
  std::size_t lines = 0;  // of the manifest text
  End end = End::Clean;
  std::optional<Digest> head;       // none after a break
  std::optional<std::size_t> revs;  // edit, undo and redo rows; none after a break
  // The first fault in the order the text mode reports it; with `all`, every
  // one: the manifest's, the anchors', then the revs' in rev order.
  std::vector<Finding> faults;
  std::size_t revs_at_fault = 0;  // the revs among the faults
  // What the text mode prints: the lines and at most one report.
  Listing listing;

  [[nodiscard]] bool sound() const noexcept { return faults.empty(); }
};

// Proves the container at the storage whole, telling `progress` of its two
// passes over the revs: "stamps", then "reads". Fails when the manifest
// cannot be read as text, the container cannot be opened, or the memory or
// descriptors a pass needs cannot be had even on one thread; every finding
// about the container is the result's, not a failure.
IoResult<Verification> check(AnyStorage storage, Progress& progress, const VerifyOptions& options);

// The same as the text mode prints it.
IoResult<Listing> verify(AnyStorage storage, Progress& progress = no_progress(), const VerifyOptions& options = {});

}  // namespace loomstave_store::dump
