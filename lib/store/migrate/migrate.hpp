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
// The revs are decoded and packed on the options' threads, ahead of the
// writes; the writes and removals are all made by the calling thread, in rev
// order, so that what lands on disk, and in what order, is what one thread
// makes. A failure is the first one in rev order, whichever thread met it
// first.
//
// The run also guards against the writers that come along while it works.
// It holds the run lock of the storage, so a second migration refuses at once
// rather than share the temporaries. Before the new manifest lands, the
// manifest must still be exactly the text that was read and the lock still
// absent; otherwise no manifest is written. The file that was read stays
// open, and is given a second name beside the manifest before it is replaced:
// if, once it has been replaced, the lock is held or the old file has grown,
// an editor may be writing to it, and that name becomes a late name that
// keeps whatever it writes; otherwise the second name is taken away again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "doc/rev.hpp"
#include "store/manifest/manifest.hpp"
#include "store/manifest/record.hpp"
#include "store/progress.hpp"
#include "store/storage/any.hpp"
#include "store/storage/io_error.hpp"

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
  // "untouched" | "rewrote": a stable word for scripts.
  [[nodiscard]] std::string_view kind() const noexcept;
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
  // Another migration holds the container's run lock.
  struct Busy {};
  // The manifest is no longer the text that was read, or the lock has
  // appeared: no manifest was written.
  struct Changed {};
  // The new manifest landed, but the lock was held or the old file had grown
  // once it was replaced (or a run stopped before it could tell left the old
  // file with rows the manifest does not hold): the old file is kept under
  // a late name.
  struct Late {
    std::string location;  // the location text of the name it is kept under
  };
  // The same, when the old file could not be given another name.
  struct Unkept {
    IoError error;
  };
  // A rev's gzip name is a symbolic link: its copy would land in another
  // file. Refused before anything is written.
  struct Linked {
    Rev rev;
    std::string location;  // the link's location text
  };
  // What stands at the name the old manifest is kept under is not a file this
  // program left there.
  struct Obstructed {
    std::string location;
  };
  // The run could not have the memory or descriptors it needed, even on one
  // thread.
  struct Exhausted {
    IoError error;
  };
  std::variant<ManifestUnread, Unverified, Missing, NotZstd, Unwritten, Unlanded, Locked, Busy, Changed, Late, Unkept,
               Linked, Obstructed, Exhausted>
      reason;
  // The revs the run rewrote as gzip before it stopped (they stay so).
  std::size_t rewritten = 0;

  [[nodiscard]] std::string display() const;
  // A stable word for the alternative, for scripts: "manifest_unread",
  // "unverified", "missing", "not_zstd", "unwritten", "unlanded", "locked",
  // "busy", "changed", "late", "unkept", "linked", "obstructed", "exhausted".
  [[nodiscard]] std::string_view kind() const noexcept;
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

struct MigrateOptions {
  // The threads that decode and pack; what lands is the same for any number.
  std::size_t threads = 1;
  Seam seam;
  // Told of the pass over the revs ("revs"), from the calling thread.
  Progress* progress = nullptr;
};

// The whole migration of the container at the storage's root. The storage's
// reads are called from several threads at once.
Outcome to_gzip(AnyStorage& storage, const MigrateOptions& options = {});

}  // namespace loomstave_store::migrate
