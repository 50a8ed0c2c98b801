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
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "store/dump/dump.hpp"
#include "store/storage/io_error.hpp"
#include "store/manifest/manifest.hpp"
#include "store/manifest/record.hpp"
#include "store/revs/revs.hpp"
#include "store/storage/storage.hpp"
#include "store/storage/native.hpp"
#include "store/revs/zstd.hpp"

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
  std::variant<ManifestUnread, Unverified, Missing, NotZstd, Unwritten, Unlanded, Locked> reason;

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

namespace detail {

inline constexpr std::string_view LOCK = "lock";

inline bool creates_rev(const Row& row) { return row.kind.creates_rev(); }
MigrationFailure fail(auto alternative) { return MigrationFailure{std::move(alternative)}; }

}  // namespace detail

// The whole migration of the container at the storage's root.
template <Storage S>
Outcome to_gzip(S& storage) {
  using Failure = MigrationFailure;

  // 1. The manifest, as text.
  IoResult<std::string> read = dump::manifest_text(storage);
  if (!read) {
    return std::unexpected(detail::fail(Failure::ManifestUnread{std::move(read.error())}));
  }
  const std::string& text = *read;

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

  // 4. Every edit-class rev onto gzip, stamped from the bytes stored.
  Stamps stamps;
  std::size_t rewritten = 0;
  zstd::Decoder decoder;  // one buffer for every rev
  for (const Row& row : rows) {
    if (!detail::creates_rev(row)) {
      continue;
    }
    const Rev rev = row.rev;
    const Entry legacy(zstd_entry(rev));
    const Entry gzip(revs::entry(rev));
    IoResult<std::optional<Bytes>> old = ready_now(storage.read(legacy));
    if (!old) {
      return std::unexpected(detail::fail(Failure::Unwritten{rev, std::move(old.error())}));
    }
    Digest stamp;
    if (*old) {
      IoResult<ByteView> content = decoder.decode(**old);
      if (!content) {
        return std::unexpected(detail::fail(Failure::NotZstd{rev, std::move(content.error())}));
      }
      IoResult<Bytes> packed = revs::pack(*content);
      if (!packed) {
        return std::unexpected(detail::fail(Failure::Unwritten{rev, std::move(packed.error())}));
      }
      IoResult<void> written = ready_now(storage.write(gzip, *packed));
      if (!written) {
        return std::unexpected(detail::fail(Failure::Unwritten{rev, std::move(written.error())}));
      }
      // Only once the gzip copy has landed may the zstd copy go.
      IoResult<void> removed = ready_now(storage.remove(legacy));
      if (!removed) {
        return std::unexpected(detail::fail(Failure::Unwritten{rev, std::move(removed.error())}));
      }
      stamp = Digest::of(*packed);
      ++rewritten;
    } else {
      IoResult<std::optional<Bytes>> current = ready_now(storage.read(gzip));
      if (!current) {
        return std::unexpected(detail::fail(Failure::Unwritten{rev, std::move(current.error())}));
      }
      if (!*current) {
        return std::unexpected(detail::fail(Failure::Missing{rev}));
      }
      stamp = Digest::of(**current);
    }
    stamps.emplace_back(rev, stamp);
  }

  // 5.-7. Fresh stamps and chain; nothing is written when nothing changed.
  restamp(rows, stamps);
  std::string fresh = lines(rows);
  if (rewritten == 0 && fresh == text) {
    return Migrated{Migrated::Untouched{}};
  }

  // 8. The manifest, replaced in one step.
  const auto* begin = reinterpret_cast<const std::uint8_t*>(fresh.data());  // NOLINT
  IoResult<void> landed =
      ready_now(storage.write(Entry(std::string(dump::kManifestEntry)), ByteView(begin, fresh.size())));
  if (!landed) {
    return std::unexpected(detail::fail(Failure::Unlanded{std::move(landed.error())}));
  }
  return Migrated{Migrated::Rewrote{rewritten}};
}

// The migration of the directory container the storage is rooted at.
Outcome to_gzip(Native storage);

}  // namespace loomstave_store::migrate
