#include <utility>

#include "internal/old_manifest.hpp"
#include "store/dump/manifest_text.hpp"
#include "store/storage/layout.hpp"

namespace loomstave_store::migrate::detail {

namespace {

MigrationFailure fail(auto alternative) { return MigrationFailure{std::move(alternative)}; }

const Entry& kept_name() {
  static const Entry entry{std::string(layout::kKeptManifest)};
  return entry;
}

// A row as a migration leaves it but for the members it re-stamps.
Row unstamped(Row row) {
  row.hash = Digest{};
  row.parent = Digest{};
  return row;
}

// Whether every row of `held` is, in order, the row of `rows` at its place.
bool prefix_of(const std::vector<Verified>& held, const std::vector<Row>& rows) {
  if (held.size() > rows.size()) return false;
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (unstamped(held[i].row) != unstamped(rows[i])) return false;
  }
  return true;
}

// Gives the file at the second name the first free late name (a name that is
// taken is never replaced) and takes the second name away.
std::optional<MigrationFailure> keep_late(AnyStorage& storage, const AnyStorage::Watched& file) {
  IoError why = IoError::not_found();
  for (int n = 0; n < layout::kLateNames; ++n) {
    const Entry late(layout::late(n));
    IoResult<void> linked = storage.link(file, late);
    if (linked) {
      (void)ready_now(storage.remove(kept_name()));
      (void)storage.sync_dir(Entry());
      return fail(MigrationFailure::Late{storage.names(late)});
    }
    why = std::move(linked.error());
    if (why.os_error() != EEXIST) break;
  }
  // The rows stay under the second name; the next run tries again.
  return fail(MigrationFailure::Unkept{std::move(why)});
}

}  // namespace

std::optional<MigrationFailure> settle_leftover(AnyStorage& storage, const std::vector<Row>& rows) {
  IoResult<Standing> found = storage.standing(kept_name());
  if (!found) {
    return fail(MigrationFailure::Unlanded{std::move(found.error())});
  }
  if (found->kind == Standing::Kind::Nothing) {
    return std::nullopt;
  }
  if (found->kind != Standing::Kind::File) {
    return fail(MigrationFailure::Obstructed{storage.names(kept_name())});
  }
  IoResult<AnyStorage::Watched> file = storage.watch(kept_name());
  if (!file) {
    return fail(MigrationFailure::Unlanded{std::move(file.error())});
  }
  // Rows that read whole and are all the manifest's: a copy of what the
  // manifest holds, left by a run that stopped. Anything else may be an
  // editor's, and is kept.
  IoResult<std::string> text = dump::manifest_text_from(ready_now(storage.read(kept_name())));
  if (text) {
    const Scan held = scan(*text);
    if (std::holds_alternative<Scan::Clean>(held.end) && prefix_of(held.verified, rows) &&
        storage.named_by(*file, kept_name())) {
      if (IoResult<void> removed = ready_now(storage.remove(kept_name())); !removed) {
        return fail(MigrationFailure::Unlanded{std::move(removed.error())});
      }
      (void)storage.sync_dir(Entry());
      return std::nullopt;
    }
  }
  return keep_late(storage, *file);
}

void name_aside(AnyStorage& storage, OldManifest& old) {
  IoResult<void> linked = storage.link(old.file, kept_name());
  if (linked) {
    old.aside = true;
  } else {
    old.unlinked = std::move(linked.error());
  }
}

std::optional<MigrationFailure> look_back(AnyStorage& storage, OldManifest& old, std::size_t read_size) {
  const Entry manifest{std::string(layout::kManifest)};
  const bool replaced = !storage.named_by(old.file, manifest);
  if (replaced) {
    IoResult<std::uint64_t> size = storage.size(old.file);
    std::expected<Standing, IoError> lock = storage.standing(Entry(std::string(layout::kLock)));
    // Not knowing counts as held or grown, as at the start.
    if (!size || *size != read_size || !lock || lock->kind != Standing::Kind::Nothing) {
      if (!old.aside) {
        return fail(MigrationFailure::Unkept{old.unlinked.value_or(IoError::not_found())});
      }
      return keep_late(storage, old.file);
    }
  }
  if (old.aside && storage.named_by(old.file, kept_name())) {
    // Only the name this run gave the old file is taken away; whether that
    // works does not change the outcome (a name left behind holds the old
    // rows only, and the next run removes it).
    if (ready_now(storage.remove(kept_name()))) {
      (void)storage.sync_dir(Entry());
    }
  }
  return std::nullopt;
}

}  // namespace loomstave_store::migrate::detail
