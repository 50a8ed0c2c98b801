// `verify`: the verification lines and the elapsed time on standard output,
// the first fault found as a report on standard error.
#include <fmt/format.h>

#include <chrono>
#include <string>

#include "cli.hpp"
#include "output.hpp"
#include "progress.hpp"
#include "store/storage/native.hpp"
#include "store/verify/verify.hpp"
#include "threads.hpp"

namespace cli {

void print_verification(const std::string& container) { print_verification(container, steady_clock()); }

void print_verification(const std::string& container, const ProgressClock& clock) {
  const auto start = std::chrono::steady_clock::now();
  RunProgress progress(clock);
  loomstave_store::dump::VerifyOptions options;
  options.threads = engine_threads();
  auto listing = loomstave_store::dump::verify(
      loomstave_store::AnyStorage(loomstave_store::Native(std::string{container})), progress.observer(), options);
  if (!listing) {
    print_failure(container, listing.error().display());
    finish(1);
  }
  print_lines(listing->lines);
  // The time includes the printing of the lines.
  write(Stream::out, fmt::format("in {}\n", format_elapsed(std::chrono::steady_clock::now() - start)));
  if (listing->report) {
    print_report(*listing->report);
    finish(1);
  }
  finish(0);
}

}  // namespace cli
