// Migration of a container from zstd rev files to gzip: every legacy
// revs/NNNNNN.json.zst is rewritten as revs/NNNNNN.json.gz, then the whole
// manifest is rewritten in canonical form with fresh stamps and a rebuilt
// hash chain.
//
// The migration works on the storage directly: it opens no container, never
// creates, changes or removes the lock, and refuses to run while the lock
// exists (an editor appending rows would lose them to the rewrite). Every
// write is atomic, and within one rev the gzip copy lands before the zstd
// copy is removed, so a rev is never without a copy. Nothing is undone after
// a failure: a later run picks up where it stopped.
//
// The revs are decoded and packed on as many threads as
// parallel::default_threads() gives, ahead of the writes; the writes and
// removals are all made by the calling thread, in rev order, so that what
// lands on disk, and in what order, is what one thread makes. A failure is
// the first one in rev order, whichever thread met it first.
//
// On a directory container the run also guards against the writers that
// come along while it works. It holds an advisory lock on the directory, so
// a second migration refuses at once rather than share the temporaries.
// Before the new manifest lands, the manifest must still be exactly the text
// that was read and the lock still absent; otherwise no manifest is written.
// The file that was read stays open, and is given a second name beside the
// manifest before it is replaced: if, once it has been replaced, the lock is
// held or the old file has grown, an editor may be writing to it, and that
// name keeps whatever it writes; otherwise the name is taken away again.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "store/dump/dump.hpp"
#include "store/manifest/manifest.hpp"
#include "store/manifest/record.hpp"
#include "store/migrate/pass.hpp"
#include "store/parallel/parallel.hpp"
#include "store/progress.hpp"
#include "store/revs/revs.hpp"
#include "store/revs/zstd.hpp"
#include "store/storage/atomic.hpp"
#include "store/storage/exclusive.hpp"
#include "store/storage/io_error.hpp"
#include "store/storage/native.hpp"
#include "store/storage/storage.hpp"

namespace loomstave_store::migrate {

using loomstave_doc::Rev;

// The legacy rev file name: "revs/{:06}.json.zst" (rev 7: revs/000007.json.zst).
std::string zstd_entry(Rev rev);

// The outcome of a migration that succeeded.
struct Migrated {
  struct Untouched {
    friend bool operator==(const Untouched&, const Untouched&) = default;
  };
  struct Rewrote {
    std::size_t revs;  // revs rewritten from zstd to gzip; 0 when only the manifest changed
    friend bool operator==(const Rewrote&, const Rewrote&) = default;
  };
  std::variant<Untouched, Rewrote> outcome;

  // "already gzip: nothing to do" | "{} revs rewritten as gzip, and the manifest re-stamped"
  [[nodiscard]] std::string display() const;
  friend bool operator==(const Migrated&, const Migrated&) = default;
};

// Why a migration stopped.
struct MigrationFailure {
  struct ManifestUnread {
    IoError error;
  };
  struct Unverified {
    BreakReport at;
  };
  struct Missing {
    Rev rev;
  };
  struct NotZstd {
    Rev rev;
    IoError error;
  };
  struct Unwritten {
    Rev rev;
    IoError error;
  };
  struct Unlanded {
    IoError error;
  };
  // The lock entry exists: some writer owns the container.
  struct Locked {
    std::string location;  // the lock entry's location text
  };
  // Another migration holds the container directory's advisory lock.
  struct Busy {};
  // The manifest is no longer the text that was read, or the lock has
  // appeared: no manifest was written.
  struct Changed {};
  // The new manifest landed, but the lock was held or the old file had grown
  // once it was replaced: the old file is kept under another name.
  struct Late {
    std::string location;  // the location text of the name it is kept under
  };
  // The same, when the old file could not be given another name.
  struct Unkept {
    IoError error;
  };
  std::variant<ManifestUnread, Unverified, Missing, NotZstd, Unwritten, Unlanded, Locked, Busy, Changed, Late, Unkept>
      reason;

  [[nodiscard]] std::string display() const;
};

using Outcome = std::expected<Migrated, MigrationFailure>;

// One (rev, stamp) pair per edit, undo and redo row, in manifest order.
using Stamps = std::vector<std::pair<Rev, Digest>>;

// Re-stamps and re-links the rows in place: every edit-class row takes the
// stamp of its own rev (the first pair naming it), a tag or untag row the
// stamp of the latest edit-class row before it (rev 0's, BLAKE3 of nothing,
// when there is none), and each `parent` becomes the digest of the previous
// row's canonical bytes, starting from the genesis link.
void restamp(std::vector<Row>& rows, const Stamps& stamps);

// The manifest text for the rows: each row's canonical bytes and a line feed.
std::string lines(const std::vector<Row>& rows);

// The moments, at the end of a run that writes the manifest, where a writer
// coming along makes a difference: before the manifest is checked against
// the text read, between that check and the rename of the new manifest over
// it, and between the rename and the last look at the old file.
enum class Moment { BeforeCheck, BeforeRename, BeforeLastLook };
// Called at each moment; for tests that play the writer. Empty otherwise.
using Seam = std::function<void(Moment)>;

// The name the old manifest is kept under, beside the manifest, when an
// editor may still write to it: "manifest.jsonl.late", or when that is taken
// (a name is never replaced) the first free of "manifest.jsonl.late.1",
// "manifest.jsonl.late.2", ... up to ".late.99".
inline constexpr std::string_view kLateEntry = "manifest.jsonl.late";
inline constexpr int kLateNames = 100;
std::string late_entry(int n);

namespace detail {

inline constexpr std::string_view LOCK = "lock";

inline bool creates_rev(const Row& row) { return row.kind.creates_rev(); }
MigrationFailure fail(auto alternative) { return MigrationFailure{std::move(alternative)}; }
inline bool same_text(const Bytes& bytes, std::string_view text) {
  return std::equal(bytes.begin(), bytes.end(), text.begin(), text.end(),
                    [](std::uint8_t b, char c) { return b == static_cast<std::uint8_t>(c); });
}

// The old manifest of a directory container: the file read, held open, and
// the second name it was given before it was replaced (empty when it has
// none).
struct Kept {
  exclusive::KeptFile file;
  std::string path;  // the manifest's path
  Entry late;
  std::optional<IoError> unlinked;  // why no second name could be given
};

// Gives the old manifest the first free late name; remembers the error when
// none can be given (the run goes on: the name only matters if a writer
// comes along, and then the failure says it could not be kept).
template <Storage S>
void name_aside(S& storage, Kept& kept) {
  for (int n = 0; n < kLateNames; ++n) {
    Entry candidate(late_entry(n));
    IoResult<void> linked = kept.file.link_to(storage.path(candidate));
    if (linked) {
      kept.late = std::move(candidate);
      return;
    }
    kept.unlinked = std::move(linked.error());
    if (kept.unlinked->os_error() != EEXIST) {
      return;
    }
  }
}

// The last look, once the new manifest may have replaced the old one: the
// failure to report when a writer may be at the old file, else nothing (and
// the late name, no longer needed, is taken away again).
template <Storage S>
std::optional<MigrationFailure> look_back(S& storage, Kept& kept, std::size_t read_size) {
  using Failure = MigrationFailure;
  const bool replaced = !kept.file.named_by(kept.path);
  if (replaced) {
    IoResult<std::uint64_t> size = kept.file.size();
    std::expected<bool, IoError> held = ready_now(storage.exists(Entry(std::string(LOCK))));
    // Not knowing counts as held or grown, as at the start.
    if (!size || *size != read_size || !held || *held) {
      if (kept.late.empty()) {
        return fail(Failure::Unkept{kept.unlinked.value_or(IoError::not_found())});
      }
      return fail(Failure::Late{storage.names(kept.late)});
    }
  }
  if (!kept.late.empty()) {
    // Only a name this run gave the old file is taken away; whether that
    // works does not change the outcome (the name holds the old rows only).
    const std::string late_path = storage.path(kept.late);
    if (kept.file.named_by(late_path) && ready_now(storage.remove(kept.late))) {
      (void)sync_directory(storage.path(Entry()));
    }
  }
  return std::nullopt;
}

// A rev's zstd copy, packed as gzip: the bytes to write, their stamp, and
// the size of the copy read.
struct Packed {
  Bytes gzip;
  Digest stamp;
  std::uint64_t read = 0;
};
// A rev with no zstd copy: the stamp of its gzip copy, and its size.
struct Stamped {
  Digest stamp;
  std::uint64_t read = 0;
};
// What a rev comes to before anything is written, or why it stopped there.
using Prepared = std::variant<MigrationFailure, Packed, Stamped>;

// How many revs past the next one to be written may be prepared, per thread.
inline constexpr std::size_t kWindow = 2;

// The error of a rev whose content was not decoded because the pass was
// stopped meanwhile. It is never reported: only a failure stops the pass,
// and that failure, at an earlier rev, is the one reported.
inline constexpr std::string_view kStopped = "the migration stopped before this rev was decoded";

// The work of the pass on one rev, on any of its threads, and reads only:
// its zstd copy read, decoded and packed, or its gzip copy stamped.
template <Storage S>
Prepared prepare(S& storage, Crew& crew, std::size_t item, Rev rev) {
  using Failure = MigrationFailure;
  Crew::Loan worker = crew.lend();
  worker->begin(item);
  struct End {
    Worker& worker;
    ~End() { worker.end(); }
  } end{*worker};

  IoResult<std::optional<Bytes>> old = ready_now(storage.read(Entry(zstd_entry(rev))));
  if (!old) {
    return fail(Failure::Unwritten{rev, std::move(old.error())});
  }
  if (!*old) {
    // No zstd copy: the gzip copy stays, stamped as it streams.
    loomstave_doc::Blake3 hasher;
    std::uint64_t size = 0;
    IoResult<bool> streamed = ready_now(storage.stream(Entry(revs::entry(rev)), [&](ByteView block) {
      hasher.update(block);
      size += block.size();
    }));
    if (!streamed) {
      return fail(Failure::Unwritten{rev, std::move(streamed.error())});
    }
    if (!*streamed) {
      return fail(Failure::Missing{rev});
    }
    return Stamped{Digest{hasher.finalize()}, size};
  }
  const std::uint64_t size = (*old)->size();
  std::optional<IoResult<ByteView>> content = worker->decode(**old);
  if (!content) {
    return fail(Failure::Unwritten{rev, IoError::other(std::string(kStopped))});
  }
  if (!*content) {
    return fail(Failure::NotZstd{rev, std::move(content->error())});
  }
  Bytes{}.swap(**old);  // the zstd copy is no longer needed
  IoResult<Bytes> packed = worker->pack(**content);
  if (!packed) {
    return fail(Failure::Unwritten{rev, std::move(packed.error())});
  }
  const Digest stamp = Digest::of(*packed);
  return Packed{std::move(*packed), stamp, size};
}

}  // namespace detail

// The whole migration of the container at the storage's root. `seam` is
// called at each Moment of the run's end (tests only); `progress` is told of
// the pass over the revs ("revs"), from the calling thread. The storage's
// read and stream are called from several threads at once.
template <Storage S>
Outcome to_gzip(S& storage, const Seam& seam = {}, Progress& progress = no_progress()) {
  using Failure = MigrationFailure;
  const Entry manifest(std::string(dump::kManifestEntry));
  const auto at = [&seam](Moment moment) {
    if (seam) {
      seam(moment);
    }
  };

  // 0. One migration at a time: a second one would share the temporaries.
  // Where the file system cannot lock, the run goes on without it.
  exclusive::DirectoryLock run_lock;
  if constexpr (exclusive::OnDisk<S>) {
    run_lock = exclusive::DirectoryLock::take(storage.path(Entry()));
    if (run_lock.state() == exclusive::DirectoryLock::State::Busy) {
      return std::unexpected(detail::fail(Failure::Busy{}));
    }
  }

  // 1. The manifest, as text.
  IoResult<std::string> read = dump::manifest_text(storage);
  if (!read) {
    return std::unexpected(detail::fail(Failure::ManifestUnread{std::move(read.error())}));
  }
  const std::string& text = *read;

  // The file read, held open so that the end of the run can look at it again
  // whatever its name names by then. It is checked to be the file at the
  // manifest's name, holding this text, before anything replaces it.
  std::optional<detail::Kept> kept;
  if constexpr (exclusive::OnDisk<S>) {
    std::string path = storage.path(manifest);
    IoResult<exclusive::KeptFile> opened = exclusive::KeptFile::open(path);
    if (!opened) {
      return std::unexpected(detail::fail(Failure::ManifestUnread{std::move(opened.error())}));
    }
    kept.emplace(detail::Kept{std::move(*opened), std::move(path), Entry(), std::nullopt});
  }

  // A held container is refused before its rows are walked, whatever they say:
  // an editor appending rows meanwhile would lose them to the rewrite.
  const Entry lock(std::string(detail::LOCK));
  std::expected<bool, IoError> held = ready_now(storage.exists(lock));
  if (!held || *held) {
    // Not knowing counts as held: nothing is touched either way.
    return std::unexpected(detail::fail(Failure::Locked{storage.names(lock)}));
  }

  // 2. The walk; a torn final row is simply not carried over.
  Scan walked = scan(text);
  if (auto* broken = std::get_if<Scan::Break>(&walked.end)) {
    return std::unexpected(detail::fail(Failure::Unverified{std::move(broken->report)}));
  }

  // 3. The verified rows.
  std::vector<Row> rows;
  rows.reserve(walked.verified.size());
  for (Verified& verified : walked.verified) {
    rows.push_back(std::move(verified.row));
  }
  walked.verified.clear();

  // 4. Every edit-class rev onto gzip, stamped from the bytes stored. The
  // revs are read, decoded, packed and stamped on the pass's threads, ahead
  // of the writes; this thread takes them in rev order and makes every write
  // and removal itself, as one thread alone would.
  std::vector<Rev> revs;
  for (const Row& row : rows) {
    if (detail::creates_rev(row)) {
      revs.push_back(row.rev);
    }
  }
  Stamps stamps;
  stamps.reserve(revs.size());
  std::size_t rewritten = 0;
  std::optional<Failure> failure;
  // No more threads than revs: a huge LOOMSTAVE_THREADS sizes neither the
  // crew nor the window.
  const std::size_t threads = std::min(parallel::default_threads(), std::max<std::size_t>(revs.size(), 1));
  detail::Crew crew(threads);
  progress.begin_pass("revs", revs.size());
  parallel::ordered(
      revs.size(), threads, detail::kWindow * threads,
      [&](std::size_t i) { return detail::prepare(storage, crew, i, revs[i]); },
      [&](std::size_t i, detail::Prepared&& prepared) {
        const Rev rev = revs[i];
        if (auto* failed = std::get_if<Failure>(&prepared)) {
          failure = std::move(*failed);
        } else if (auto* packed = std::get_if<detail::Packed>(&prepared)) {
          IoResult<void> written = ready_now(storage.write(Entry(revs::entry(rev)), packed->gzip));
          if (!written) {
            failure = detail::fail(Failure::Unwritten{rev, std::move(written.error())});
          } else if (IoResult<void> removed = ready_now(storage.remove(Entry(zstd_entry(rev)))); !removed) {
            // Only once the gzip copy has landed may the zstd copy go.
            failure = detail::fail(Failure::Unwritten{rev, std::move(removed.error())});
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
      });
  if (failure) {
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
  if constexpr (exclusive::OnDisk<S>) {
    if (rewritten > 0) {
      if (IoResult<void> synced = sync_directory(storage.path(Entry("revs"))); !synced) {
        return std::unexpected(detail::fail(Failure::Unlanded{std::move(synced.error())}));
      }
    }
  }

  // 8. The manifest, replaced in one step once it is known to be the text
  // read: the lock still absent (looked at first, so that an editor that
  // takes it and appends afterwards shows in the text), the text unchanged,
  // and the file at its name still the one read, of that size.
  at(Moment::BeforeCheck);
  std::expected<bool, IoError> taken = ready_now(storage.exists(lock));
  if (!taken || *taken) {
    return std::unexpected(detail::fail(Failure::Changed{}));
  }
  IoResult<std::optional<Bytes>> again = ready_now(storage.read(manifest));
  if (!again) {
    return std::unexpected(detail::fail(Failure::Unlanded{std::move(again.error())}));
  }
  if (!*again || !detail::same_text(**again, text)) {
    return std::unexpected(detail::fail(Failure::Changed{}));
  }
  if constexpr (exclusive::OnDisk<S>) {
    IoResult<std::uint64_t> size = kept->file.size();
    if (!kept->file.named_by(kept->path) || !size || *size != text.size()) {
      return std::unexpected(detail::fail(Failure::Changed{}));
    }
    // A second name while the file still has its first: a file that has
    // lost all its names can no longer be linked.
    detail::name_aside(storage, *kept);
  }
  at(Moment::BeforeRename);
  const auto* begin = reinterpret_cast<const std::uint8_t*>(fresh.data());  // NOLINT
  IoResult<void> landed = ready_now(storage.write(manifest, ByteView(begin, fresh.size())));
  at(Moment::BeforeLastLook);
  if constexpr (exclusive::OnDisk<S>) {
    // Even after a failed write: the rename may have happened.
    if (std::optional<Failure> late = detail::look_back(storage, *kept, text.size())) {
      return std::unexpected(std::move(*late));
    }
  }
  if (!landed) {
    return std::unexpected(detail::fail(Failure::Unlanded{std::move(landed.error())}));
  }
  return Migrated{Migrated::Rewrote{rewritten}};
}

// The migration of the directory container the storage is rooted at.
Outcome to_gzip(Native storage, const Seam& seam = {}, Progress& progress = no_progress());

}  // namespace loomstave_store::migrate
