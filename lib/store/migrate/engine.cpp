// The migration engine (migrate.hpp): the guards of the run, the pass over
// the revs (pass.hpp) and the landing of the new manifest, with its old file
// kept aside meanwhile (internal/old_manifest.hpp).
#include <algorithm>
#include <chrono>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "internal/old_manifest.hpp"
#include "store/dump/manifest_text.hpp"
#include "store/logging.hpp"
#include "store/migrate/migrate.hpp"
#include "store/migrate/pass.hpp"
#include "store/parallel/ordered.hpp"
#include "store/storage/layout.hpp"

namespace loomstave_store::migrate {

namespace {

using Failure = MigrationFailure;

Failure fail(auto alternative) { return Failure{std::move(alternative)}; }

bool same_text(const Bytes& bytes, std::string_view text) {
  return std::equal(bytes.begin(), bytes.end(), text.begin(), text.end(),
                    [](std::uint8_t b, char c) { return b == static_cast<std::uint8_t>(c); });
}

constexpr std::string_view kTarget = "loomstave_store::migrate";

// How many revs past the next one to be written may be prepared, per thread.
constexpr std::size_t kWindow = 2;

// Whether anything stands at the lock's name, a link not followed (a lock
// that is a dangling link, as `lock -> host:pid` is, is held); not knowing
// counts as held.
bool lock_held(AnyStorage& storage) {
  IoResult<Standing> lock = storage.standing(Entry(std::string(layout::kLock)));
  return !lock || lock->kind != Standing::Kind::Nothing;
}

// A rev to be rewritten whose gzip name is a symbolic link would have its
// copy land in whatever file the link leads to, which may be another rev's
// only copy: refused before anything is written.
std::optional<Failure> linked_target(AnyStorage& storage, const std::vector<Rev>& revs) {
  for (const Rev rev : revs) {
    const Entry gzip(layout::gzip_rev(rev));
    IoResult<Standing> standing = storage.standing(gzip);
    if (!standing || standing->kind != Standing::Kind::Link) continue;
    if (ready_now(storage.exists(Entry(zstd_entry(rev))))) {
      return fail(Failure::Linked{rev, storage.names(gzip)});
    }
  }
  return std::nullopt;
}

// The pass over the revs: each one's zstd copy read, decoded and packed on
// the threads, ahead of the writes, which this thread makes in rev order;
// the stamps of all. A rev that cannot have the memory or descriptors it
// needs on several threads is prepared again, with the rest, on one.
std::optional<Failure> rewrite_revs(AnyStorage& storage, const std::vector<Rev>& revs, std::size_t threads,
                                    Progress& progress, Stamps& stamps, std::size_t& rewritten) {
  const auto start = std::chrono::steady_clock::now();
  std::optional<Failure> failure;
  progress.begin_pass("revs", revs.size());
  for (std::size_t from = 0;;) {
    detail::Crew crew(threads);
    const parallel::Ran ran = parallel::ordered(
        revs.size() - from, threads, kWindow * threads,
        [&](std::size_t k) { return detail::prepare(storage, crew, k, revs[from + k]); },
        [&](std::size_t k, detail::Prepared&& prepared) {
          const Rev rev = revs[from + k];
          if (auto* failed = std::get_if<Failure>(&prepared)) {
            failure = std::move(*failed);
          } else if (auto* packed = std::get_if<detail::Packed>(&prepared)) {
            // The gzip copy takes the zstd copy's permission bits (and, for
            // a process that may, its owner), as the file it stands in for.
            const Entry zstd(zstd_entry(rev));
            IoResult<std::optional<Attributes>> like = storage.attributes(zstd);
            const Attributes* bits = like && *like ? &**like : nullptr;
            IoResult<void> written = ready_now(storage.write(Entry(layout::gzip_rev(rev)), packed->gzip, bits));
            if (!written) {
              failure = fail(Failure::Unwritten{rev, std::move(written.error())});
            } else if (IoResult<void> removed = ready_now(storage.remove(zstd)); !removed) {
              // Only once the gzip copy has landed may the zstd copy go.
              failure = fail(Failure::Unwritten{rev, std::move(removed.error())});
            } else {
              stamps.emplace_back(rev, packed->stamp);
              ++rewritten;
              progress.rev_done(packed->read);
            }
          } else {
            const auto& stamped = std::get<detail::Stamped>(prepared);
            stamps.emplace_back(rev, stamped.stamp);
            progress.rev_done(stamped.read);
          }
          if (failure) {
            crew.cancel();
            return false;
          }
          return true;
        },
        [&](const detail::Prepared& prepared) {
          const auto* failed = std::get_if<Failure>(&prepared);
          return failed != nullptr && detail::exhaustion(*failed) != nullptr;
        });
    if (!ran.starved) {
      logging::debug(kTarget, "rev pass: {} revs on {} threads, {} rewritten as gzip, in {:.1f} ms", revs.size(),
                     threads, rewritten, logging::millis_since(start));
      return failure;
    }
    logging::debug(kTarget, "rev pass: rev {} could not have its memory or descriptors; on one thread from there",
                   revs[from + *ran.starved]);
    if (threads <= 1) {
      // Once more, alone, to learn what it ran out of.
      detail::Crew alone(1);
      detail::Prepared again = detail::prepare(storage, alone, 0, revs[from + *ran.starved]);
      const auto* failed = std::get_if<Failure>(&again);
      const IoError* cause = failed != nullptr ? detail::exhaustion(*failed) : nullptr;
      return fail(Failure::Exhausted{cause != nullptr ? IoError::run_exhausted(*cause) : IoError::out_of_memory()});
    }
    from += *ran.starved;
    threads = 1;
  }
}

Outcome migrate_container(AnyStorage& storage, const MigrateOptions& options, std::size_t& rewritten) {
  Progress& progress = options.progress != nullptr ? *options.progress : no_progress();
  const Entry manifest(std::string(layout::kManifest));
  const auto at = [&options](Moment moment) {
    if (options.seam) {
      options.seam(moment);
    }
  };

  // 0. One migration at a time: a second one would share the temporaries.
  // Where the container cannot be locked so, the run goes on without it.
  const AnyStorage::RunLock run_lock = storage.lock_run();
  if (run_lock.state() == RunLockState::Busy) {
    return std::unexpected(fail(Failure::Busy{}));
  }

  // 1. The manifest, as text.
  IoResult<std::string> read = dump::manifest_text(storage);
  if (!read) {
    IoError error = std::move(read.error());
    if (error.exhausted()) return std::unexpected(fail(Failure::Exhausted{IoError::run_exhausted(error)}));
    return std::unexpected(fail(Failure::ManifestUnread{std::move(error)}));
  }
  const std::string& text = *read;

  // The file read, held open so that the end of the run can look at it again
  // whatever its name names by then. It is checked to be the file at the
  // manifest's name, holding this text, before anything replaces it.
  IoResult<AnyStorage::Watched> watched = storage.watch(manifest);
  if (!watched) {
    return std::unexpected(fail(Failure::ManifestUnread{std::move(watched.error())}));
  }
  detail::OldManifest old{std::move(*watched), false, std::nullopt};

  // A held container is refused before its rows are walked, whatever they say:
  // an editor appending rows meanwhile would lose them to the rewrite.
  const Entry lock(std::string(layout::kLock));
  if (lock_held(storage)) {
    // Not knowing counts as held: nothing is touched either way.
    return std::unexpected(fail(Failure::Locked{storage.names(lock)}));
  }

  // 2. The walk; a torn final row is simply not carried over.
  Scan walked = scan(text);
  if (auto* broken = std::get_if<Scan::Break>(&walked.end)) {
    return std::unexpected(fail(Failure::Unverified{std::move(broken->report)}));
  }

  // 3. The verified rows.
  std::vector<Row> rows;
  rows.reserve(walked.verified.size());
  for (Verified& verified : walked.verified) {
    rows.push_back(std::move(verified.row));
  }
  walked.verified.clear();

  // What a run that stopped left of the old manifest is settled first.
  if (std::optional<Failure> left = detail::settle_leftover(storage, rows)) {
    return std::unexpected(std::move(*left));
  }

  // 4. Every edit-class rev onto gzip, stamped from the bytes stored.
  std::vector<Rev> revs;
  for (const Row& row : rows) {
    if (row.kind.creates_rev()) {
      revs.push_back(row.rev);
    }
  }
  if (std::optional<Failure> linked = linked_target(storage, revs)) {
    return std::unexpected(std::move(*linked));
  }
  Stamps stamps;
  stamps.reserve(revs.size());
  // No more threads than revs: the count sizes neither the crew nor the
  // window beyond them.
  const std::size_t threads = std::clamp<std::size_t>(options.threads, 1, std::max<std::size_t>(revs.size(), 1));
  if (std::optional<Failure> failure = rewrite_revs(storage, revs, threads, progress, stamps, rewritten)) {
    return std::unexpected(std::move(*failure));
  }

  // 5.-7. Fresh stamps and chain; nothing is written when nothing changed.
  restamp(rows, stamps);
  std::string fresh = lines(rows);
  if (rewritten == 0 && fresh == text) {
    return Migrated{Migrated::Untouched{}};
  }

  // The removals of the zstd copies are made durable before the manifest
  // that no longer names their stamps.
  if (rewritten > 0) {
    if (IoResult<void> synced = storage.sync_dir(Entry(std::string(layout::kRevs))); !synced) {
      return std::unexpected(fail(Failure::Unlanded{std::move(synced.error())}));
    }
  }

  // 8. The manifest, replaced in one step once it is known to be the text
  // read: the lock still absent (looked at first, so that an editor that
  // takes it and appends afterwards shows in the text), the text unchanged,
  // and the file at its name still the one read, of that size.
  at(Moment::BeforeCheck);
  if (lock_held(storage)) {
    return std::unexpected(fail(Failure::Changed{}));
  }
  IoResult<std::optional<Bytes>> again = ready_now(storage.read(manifest));
  if (!again) {
    return std::unexpected(fail(Failure::Unlanded{std::move(again.error())}));
  }
  if (!*again || !same_text(**again, text)) {
    return std::unexpected(fail(Failure::Changed{}));
  }
  IoResult<std::uint64_t> size = storage.size(old.file);
  if (!storage.named_by(old.file, manifest) || !size || *size != text.size()) {
    return std::unexpected(fail(Failure::Changed{}));
  }
  detail::name_aside(storage, old);
  at(Moment::BeforeRename);
  // The new manifest keeps the old one's permission bits (and owner).
  IoResult<std::optional<Attributes>> like = storage.attributes(manifest);
  const Attributes* bits = like && *like ? &**like : nullptr;
  const auto* begin = reinterpret_cast<const std::uint8_t*>(fresh.data());  // NOLINT
  IoResult<void> landed = ready_now(storage.write(manifest, ByteView(begin, fresh.size()), bits));
  at(Moment::BeforeLastLook);
  // Even after a failed write: the rename may have happened.
  if (std::optional<Failure> late = detail::look_back(storage, old, text.size())) {
    return std::unexpected(std::move(*late));
  }
  if (!landed) {
    return std::unexpected(fail(Failure::Unlanded{std::move(landed.error())}));
  }
  logging::debug(kTarget, "manifest: {} rows re-stamped, {} bytes landed", rows.size(), fresh.size());
  return Migrated{Migrated::Rewrote{rewritten}};
}

}  // namespace

Outcome to_gzip(AnyStorage& storage, const MigrateOptions& options) {
  std::size_t rewritten = 0;
  Outcome outcome = [&]() -> Outcome {
    try {
      return migrate_container(storage, options, rewritten);
    } catch (const std::bad_alloc&) {
      return std::unexpected(fail(Failure::Exhausted{IoError::out_of_memory()}));
    }
  }();
  if (!outcome) {
    outcome.error().rewritten = rewritten;
  }
  return outcome;
}

}  // namespace loomstave_store::migrate
