// `migrate`: the outcome and the elapsed time on standard output, or the
// failure on standard error; or, for scripts, one JSON object on standard
// output.
#include <fmt/format.h>

#include <chrono>
#include <string>

#include "cli.hpp"
#include "json_out.hpp"
#include "output.hpp"
#include "progress.hpp"
#include "store/migrate/migrate.hpp"
#include "store/storage/native.hpp"
#include "threads.hpp"

namespace cli {

void migrate_container(const std::string& container) { migrate_container(Migrate{container}, steady_clock()); }

void migrate_container(const std::string& container, const ProgressClock& clock) {
  migrate_container(Migrate{container}, clock);
}

void migrate_container(const Migrate& command) { migrate_container(command, steady_clock()); }

void migrate_container(const Migrate& command, const ProgressClock& clock) {
  const auto start = std::chrono::steady_clock::now();
  const std::string& container = command.container;
  RunProgress progress(clock);
  loomstave_store::AnyStorage storage{loomstave_store::Native(std::string{container})};
  loomstave_store::migrate::MigrateOptions options;
  options.threads = engine_threads();
  // For scripts, nothing but the JSON: no progress line either.
  options.progress = command.json ? &loomstave_store::no_progress() : &progress.observer();
  auto outcome = loomstave_store::migrate::to_gzip(storage, options);
  // The time is the migration's alone, without the printing.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (command.json) {
    write(Stream::out, json_migration(container, outcome));
    finish(outcome ? 0 : 1);
  }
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
