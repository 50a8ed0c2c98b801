// The engine of `verify` on a container whose whole content comes from the
// input (container_input.hpp).
//
// The engine runs on one thread and on three: both must give the same
// listing, of the shape every listing has; a broken walk must give the log's
// report; a storage that is never ready is an error of the call.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "container_input.hpp"
#include "parts.hpp"
#include "store/log/log.hpp"
#include "store/revs/revs.hpp"
#include "store/storage/memory.hpp"
#include "store/verify/verify.hpp"

namespace {

using loomstave_store::Bytes;
using loomstave_store::IoError;
using loomstave_store::MemoryStorage;
using loomstave_store::dump::Listing;
using loomstave_fuzz::check;

using Setup = loomstave_fuzz::ContainerInput;

Setup build(std::string_view input) { return loomstave_fuzz::container_from(input); }

void check_shape(const Listing& listing) {
  check(!listing.lines.empty());
  if (listing.lines.size() == 1) {
    check(listing.lines[0].ends_with("rows verified before the break"));
    check(listing.report.has_value() && listing.report->span.has_value());
    return;
  }
  check(listing.lines.size() == 3);
  check(listing.lines[0].ends_with("rows verified \u2014 every chain link"));
  check(listing.lines[1].starts_with("head ") && listing.lines[1].size() == 5 + 64);
  if (!listing.lines[2].ends_with("rev files hold the bytes their rows name")) {
    // A witness fault is both the third line and the report.
    check(listing.report.has_value() && listing.report->message == listing.lines[2]);
  }
}

loomstave_store::IoResult<Listing> verify_on(const Setup& setup, std::size_t threads) {
  return loomstave_store::dump::verify(loomstave_store::AnyStorage(MemoryStorage(setup.state)),
                                       loomstave_store::no_progress(), {threads});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Setup setup = build(loomstave_fuzz::as_text(data, size));
  auto one = verify_on(setup, 1);
  if (!setup.ready) {
    check(!one && one.error() == IoError::would_block());
    return 0;
  }
  auto three = verify_on(setup, 3);
  check(one.has_value() == three.has_value());
  if (!one) {
    check(one.error() == three.error());
    return 0;
  }
  check_shape(*one);
  check(one->lines == three->lines && one->report == three->report);
  if (one->lines.size() == 1) {
    // A broken walk: the log reports the same break.
    loomstave_store::AnyStorage again{MemoryStorage(setup.state)};
    auto log = loomstave_store::dump::dump(again);
    check(log.has_value() && log->report == one->report);
  }
  return 0;
}
