// `verify`: the verification lines and the elapsed time on standard output,
// the first fault found as a report on standard error; or, for scripts, one
// JSON object on standard output.
#include <fmt/format.h>

#include <chrono>
#include <string>

#include "cli.hpp"
#include "json_out.hpp"
#include "output.hpp"
#include "progress.hpp"
#include "store/storage/native.hpp"
#include "store/verify/verify.hpp"
#include "threads.hpp"

namespace cli {

void print_verification(const std::string& container) { print_verification(Verify{container}, steady_clock()); }

void print_verification(const std::string& container, const ProgressClock& clock) {
  print_verification(Verify{container}, clock);
}

void print_verification(const Verify& command) { print_verification(command, steady_clock()); }

void print_verification(const Verify& command, const ProgressClock& clock) {
  const auto start = std::chrono::steady_clock::now();
  const std::string& container = command.container;
  loomstave_store::dump::VerifyOptions options;
  options.threads = engine_threads();
  options.all = command.all;
  // The parser let only digests through.
  if (command.expect_head) options.expect_head = *loomstave_store::Digest::parse(*command.expect_head);
  if (command.expect_prefix) options.expect_prefix = *loomstave_store::Digest::parse(*command.expect_prefix);
  // For scripts, nothing but the JSON: no progress line either.
  RunProgress progress(clock);
  loomstave_store::Progress& observer = command.json ? loomstave_store::no_progress() : progress.observer();
  auto checked = loomstave_store::dump::check(
      loomstave_store::AnyStorage(loomstave_store::Native(std::string{container})), observer, options);
  if (!checked) {
    if (command.json) {
      write(Stream::out, json_error(container, checked.error()));
    } else {
      print_failure(container, checked.error().display());
    }
    finish(1);
  }
  if (command.json) {
    write(Stream::out, json_verification(container, *checked));
    finish(checked->sound() ? 0 : 1);
  }
  const loomstave_store::dump::Listing& listing = checked->listing;
  if (command.quiet && checked->sound()) {
    finish(0);
  }
  print_lines(listing.lines);
  // The time includes the printing of the lines.
  write(Stream::out, fmt::format("in {}\n", format_elapsed(std::chrono::steady_clock::now() - start)));
  if (listing.report) {
    print_report(*listing.report);
    finish(1);
  }
  finish(0);
}

}  // namespace cli
