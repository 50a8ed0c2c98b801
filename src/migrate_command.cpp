// `migrate`: the outcome and the elapsed time on standard output, or the
// failure on standard error.
#include <fmt/format.h>

#include <chrono>
#include <string>

#include "cli.hpp"
#include "output.hpp"
#include "progress.hpp"
#include "store/migrate/migrate.hpp"
#include "store/storage/native.hpp"
#include "threads.hpp"

namespace cli {

void migrate_container(const std::string& container) { migrate_container(container, steady_clock()); }

void migrate_container(const std::string& container, const ProgressClock& clock) {
  const auto start = std::chrono::steady_clock::now();
  RunProgress progress(clock);
  loomstave_store::AnyStorage storage{loomstave_store::Native(std::string{container})};
  loomstave_store::migrate::MigrateOptions options;
  options.threads = engine_threads();
  options.progress = &progress.observer();
  auto outcome = loomstave_store::migrate::to_gzip(storage, options);
  // The time is the migration's alone, without the printing.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!outcome) {
    print_failure(container, outcome.error().display());
    finish(1);
  }
  // The manifest has landed by now; a summary that cannot be printed still
  // makes the run a failure (finish() exits 1 then), though the migration
  // itself is complete.
  write(Stream::out, as_shown(Stream::out, fmt::format("{}: {}, in {}", display_path(container), outcome->display(),
                                                       format_elapsed(elapsed))) +
                         "\n");
  finish(0);
}

}  // namespace cli
