// The old manifest of a migration: held open from the moment it was read,
// given a second name (layout::kKeptManifest) before the new manifest
// replaces it, and given a late name only when rows an editor wrote to it
// late are found there; a second name that a stopped run left behind is
// settled by the next run.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "store/manifest/record.hpp"
#include "store/migrate/migrate.hpp"
#include "store/storage/any.hpp"
#include "store/storage/io_error.hpp"

namespace loomstave_store::migrate::detail {

struct OldManifest {
  AnyStorage::Watched file;
  bool aside = false;               // it has the second name
  std::optional<IoError> unlinked;  // why it could not be given one
};

// A second name left by a run that stopped before it could decide: removed
// when the rows it holds are the manifest's rows, or the first of them, in
// every member but `hash` and `parent` (the rows a migration re-stamps);
// otherwise it holds rows the manifest does not, and gets a late name (Late).
// Anything but a file at that name is Obstructed.
[[nodiscard]] std::optional<MigrationFailure> settle_leftover(AnyStorage& storage, const std::vector<Row>& rows);

// Gives the old manifest its second name, while it still has its first (a
// file that has lost all its names can no longer be linked). A failure is
// remembered, not returned: the name only matters if a writer comes along.
void name_aside(AnyStorage& storage, OldManifest& old);

// The last look, once the new manifest may have replaced the old one: the
// failure to report when a writer may be at the old file (its second name
// becomes a late name), else nothing (and the second name is taken away).
[[nodiscard]] std::optional<MigrationFailure> look_back(AnyStorage& storage, OldManifest& old, std::size_t read_size);

}  // namespace loomstave_store::migrate::detail
