/*
 * Puts the result of a migration into words and rebuilds the manifest's rows and text in memory,
 * without touching storage. The result types pick their message or short word by the variant
 * alternative they hold. For the manifest, restamp first gives the rows new hashes and parent
 * digests, and lines then writes them out as they stand, so calling them the other way round would
 * yield text with the old chain.
 */
#include "store/migrate/migrate.hpp"

#include <fmt/format.h>

#include <array>
#include <type_traits>
#include <unordered_map>

#include "store/storage/atomic.hpp"
#include "store/storage/layout.hpp"

namespace loomstave_store::migrate {

std::string zstd_entry(Rev rev) { return layout::zstd_rev(rev); }

std::string Migrated::display() const {
  if (const auto* rewrote = std::get_if<Rewrote>(&outcome)) {
    // The count can be 0: the engine also reports Rewrote when no rev needed rewriting but the
    // re-stamped text differs from the one read.
    return fmt::format("{} revs rewritten as gzip, and the manifest re-stamped", rewrote->revs);
  }
  return "already gzip: nothing to do";
}

std::string MigrationFailure::display() const {
  return std::visit(
      [](const auto& r) -> std::string {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, ManifestUnread>) {
          return fmt::format("the manifest could not be read: {}", r.error.display());
        } else if constexpr (std::is_same_v<R, Unverified>) {
          return fmt::format("the manifest does not verify at {} \u2014 migrating it would set the break in stone",
                             r.at.display());
        } else if constexpr (std::is_same_v<R, Missing>) {
          return fmt::format("rev {} is neither gzip nor zstd: there is nothing under either name", r.rev);
        } else if constexpr (std::is_same_v<R, NotZstd>) {
          return fmt::format("rev {}'s bytes are not zstd: {}", r.rev, r.error.display());
        } else if constexpr (std::is_same_v<R, Unwritten>) {
          return fmt::format("rev {} could not be written: {}", r.rev, r.error.display());
        } else if constexpr (std::is_same_v<R, Unlanded>) {
          return fmt::format("the re-stamped manifest did not land: {}", r.error.display());
        } else if constexpr (std::is_same_v<R, Locked>) {
          return fmt::format("{} is held by another writer \u2014 close the editor on it first", r.location);
        } else if constexpr (std::is_same_v<R, Busy>) {
          return "another migrate is running on this container";
        } else if constexpr (std::is_same_v<R, Changed>) {
          return "the container changed while it was migrated; run migrate again to complete it";
        } else if constexpr (std::is_same_v<R, Late>) {
          return fmt::format(
              "the editor took the container while it was migrated; anything it wrote to the old manifest is kept "
              "in {}",
              r.location);
        } else if constexpr (std::is_same_v<R, Unkept>) {
          return fmt::format(
              "the editor took the container while it was migrated; the old manifest, and anything it wrote to it, "
              "could not be kept: {}",
              r.error.display());
        } else if constexpr (std::is_same_v<R, Linked>) {
          return fmt::format(
              "{} is a symbolic link: rev {}'s gzip copy would be written through it into another file \u2014 remove "
              "the link and run migrate again",
              r.location, r.rev);
        } else if constexpr (std::is_same_v<R, Obstructed>) {
          return temporary_in_the_way(r.location).display();
        } else {
          // The last branch accepts Exhausted alone, so an alternative added to the variant stops
          // the build until it has a message.
          static_assert(std::is_same_v<R, Exhausted>);
          return r.error.display();
        }
      },
      reason);
}

// Relies on Untouched being the first alternative of the variant.
std::string_view Migrated::kind() const noexcept { return outcome.index() == 0 ? "untouched" : "rewrote"; }

std::string_view MigrationFailure::kind() const noexcept {
  // The words stand in the order of the variant's alternatives, since index() selects them. The
  // assertion below compares only the counts, so reordering the alternatives means reordering this
  // list by hand.
  static constexpr std::array<std::string_view, 14> kWords{
      "manifest_unread", "unverified", "missing", "not_zstd", "unwritten",  "unlanded", "locked", "busy",
      "changed",         "late",       "unkept",  "linked",   "obstructed", "exhausted"};
  static_assert(kWords.size() == std::variant_size_v<decltype(reason)>);
  return kWords[reason.index()];
}

void restamp(std::vector<Row>& rows, const Stamps& stamps) {
  // The first pair naming a rev wins.
  std::unordered_map<Rev, Digest> by_rev;
  by_rev.reserve(stamps.size());
  for (const auto& [rev, stamp] : stamps) {
    by_rev.emplace(rev, stamp);
  }
  // Rows before the first one that creates a rev carry the digest of no bytes, and the first row's
  // parent is genesis().
  Digest current = Digest::of(ByteView{});
  Digest before = genesis();
  for (Row& row : rows) {
    if (row.kind.creates_rev()) {
      // A rev without a stamp keeps the digest of the one before it.
      if (auto found = by_rev.find(row.rev); found != by_rev.end()) {
        current = found->second;
      }
    }
    // Rows that create no rev repeat the latest stamp: an edit stamped A, a tag and an edit
    // stamped B get hashes A, A, B.
    row.hash = current;
    row.parent = before;
    // Taken only after both members are set, because the canonical bytes include them. A change in
    // one row therefore alters the parent of every later row. The newline that lines adds is not
    // part of the digest.
    before = Digest::of(std::string_view(canonical_bytes(row)));
  }
}

// Each row ends in a newline, the last one too, and no rows give an empty string. The engine
// compares this text with the manifest it read, so a single differing byte leads to a rewrite.
std::string lines(const std::vector<Row>& rows) {
  std::string text;
  for (const Row& row : rows) {
    append_canonical_bytes(row, text);
    text += '\n';
  }
  return text;
}

}  // namespace loomstave_store::migrate
