// Atomic replacement of one entry through a temporary beside it, written
// once over the primitives every backend provides (storage.hpp), so that the
// sequence the disk runs is the sequence the tests run in memory.
#pragma once

#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "doc/bytes.hpp"
#include "store/storage/io_error.hpp"
#include "store/storage/layout.hpp"
#include "store/storage/path.hpp"
#include "store/storage/storage.hpp"

namespace loomstave_store {

// "{} is in the way: loomstave writes a temporary under that name, and what
// stands there is not one it left behind; remove it and run again": what
// stands at a temporary's name and is not a stale temporary (a regular file
// with no other name, as a killed run leaves one).
[[nodiscard]] IoError temporary_in_the_way(std::string location);

namespace atomic_detail {

// The parent folder of an entry: "" (the root) for one at the top.
inline Entry parent_of(const Entry& entry) {
  const std::optional<std::string_view> up = path::parent(entry.text());
  return Entry(std::string(up ? *up : std::string_view()));
}

}  // namespace atomic_detail

// Writes `bytes` to the temporary of the entry's resolved target, makes it
// durable, renames it over the target and makes the rename durable: write,
// fsync, close, rename, fsync of the folder, in that order. A reader sees the
// old content or the new, never a mixture, and after a power loss at any
// point the target holds one of the two.
//
// The target is what `resolve` gives: a symbolic link at the entry is
// followed (its destination is replaced and the link stays), within the
// container. The temporary is always a file this call created: a stale one
// (a regular file with no other link) is removed and created anew; anything
// else at its name — a link, a hard link to another file, a FIFO, a folder —
// is refused with temporary_in_the_way before anything is opened for writing.
// On a failure before the rename the temporary is removed; a failure of the
// folder's fsync is reported although the target already holds the bytes.
// With `like`, the new file takes those permission bits (and owner).
template <class S>
IoResult<void> write_atomically(S& storage, const Entry& entry, loomstave_doc::ByteView bytes,
                                const Attributes* like = nullptr) {
  IoResult<Entry> target = storage.resolve(entry);
  if (!target) {
    return std::unexpected(std::move(target.error()));
  }
  const Entry temp(layout::temporary_for(target->text()));

  IoResult<Standing> found = storage.standing(temp);
  if (!found) {
    return std::unexpected(std::move(found.error()));
  }
  if (found->kind != Standing::Kind::Nothing) {
    if (found->kind != Standing::Kind::File || found->links != 1) {
      return std::unexpected(temporary_in_the_way(storage.names(temp)));
    }
    if (IoResult<void> removed = ready_now(storage.remove(temp)); !removed && removed.error().os_error() != ENOENT) {
      return std::unexpected(std::move(removed.error()));
    }
  }

  IoResult<typename S::File> file = storage.create(temp, like);
  if (!file) {
    if (file.error().os_error() == EEXIST) {
      return std::unexpected(temporary_in_the_way(storage.names(temp)));
    }
    return std::unexpected(std::move(file.error()));
  }
  const auto fail = [&](IoError error) -> IoResult<void> {
    (void)storage.close(std::move(*file));
    (void)ready_now(storage.remove(temp));  // ours: whether this works does not matter
    return std::unexpected(std::move(error));
  };
  if (IoResult<void> written = storage.append(*file, bytes); !written) {
    return fail(std::move(written.error()));
  }
  if (IoResult<void> synced = storage.sync(*file); !synced) {
    return fail(std::move(synced.error()));
  }
  if (IoResult<void> closed = storage.close(std::move(*file)); !closed) {
    return fail(std::move(closed.error()));
  }
  if (IoResult<void> renamed = storage.rename(temp, *target); !renamed) {
    return fail(std::move(renamed.error()));
  }
  // The temporary's name is free now (another writer's file may stand there
  // soon): nothing is removed after this point.
  return storage.sync_dir(atomic_detail::parent_of(*target));
}

}  // namespace loomstave_store
