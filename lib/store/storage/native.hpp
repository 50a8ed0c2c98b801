// The directory backend: a container is a directory on the local
// filesystem. Every operation completes before it returns.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/storage/io_error.hpp"
#include "store/storage/storage.hpp"

namespace loomstave_store {

// Where a read in pieces puts what it reads: `room()` gives the buffer for
// the next read (never empty), and `landed(n)` says how many bytes went into
// it and returns whether to go on; the end of the file, or a false, ends the
// read.
struct Into {
  std::function<std::span<std::uint8_t>()> room;
  std::function<bool(std::size_t)> landed;
};

class Native {
 public:
  // `root` is the container directory's path exactly as given: a byte
  // string, not necessarily UTF-8, neither normalised nor checked.
  explicit Native(std::string root) : root_(std::move(root)) {}

  [[nodiscard]] const std::string& root() const noexcept { return root_; }

  // The root joined with the entry ("/" inserted unless the root ends with
  // one); the root itself for the empty entry.
  [[nodiscard]] std::string path(const Entry& entry) const;
  // The same path, after creating every missing parent directory (0777
  // before the umask).
  [[nodiscard]] IoResult<std::string> holding(const Entry& entry) const;

  // The container's display name: the root's final component when it is an
  // acceptable Name, else the whole root path in display form.
  [[nodiscard]] Name name() const;
  // The location text of an entry: its path in display form (invalid UTF-8
  // as U+FFFD).
  [[nodiscard]] std::string names(const Entry& entry) const;

  // The whole file; nothing when it does not exist (ENOENT).
  [[nodiscard]] Pending<IoResult<std::optional<Bytes>>> read(const Entry& entry) const;
  // The same, showing `landed` the bytes read so far after each piece, so
  // that a caller can look at them while they are still in the cache.
  [[nodiscard]] Pending<IoResult<std::optional<Bytes>>> read(const Entry& entry,
                                                             const std::function<void(ByteView)>& landed) const;
  // The whole file unless it holds more than limit.most bytes: then
  // limit.beyond, decided from the file's size before anything is read (and,
  // should the file grow while it is read, once it has passed the bound).
  [[nodiscard]] Pending<IoResult<std::optional<Bytes>>> read(const Entry& entry, const ReadLimit& limit) const;
  // Shows `sink` the file's bytes in blocks of at most 1 MiB, through one
  // buffer: false when it does not exist (ENOENT).
  [[nodiscard]] Pending<IoResult<bool>> stream(const Entry& entry, Sink sink) const;
  // Reads the file, each piece into the caller's buffer, to its end or until
  // `into.landed` says stop: false when it does not exist (ENOENT).
  [[nodiscard]] Pending<IoResult<bool>> stream_into(const Entry& entry, const Into& into) const;
  // Whether the path's metadata can be queried, following links.
  [[nodiscard]] Pending<bool> exists(const Entry& entry) const;
  // Replaces the entry atomically, creating missing parent directories.
  // Refuses ("{} leads outside the container", invalid input) when the
  // target's parent directory or an existing target resolves outside the
  // container's resolved root.
  [[nodiscard]] Pending<IoResult<void>> write(const Entry& entry, ByteView bytes) const;
  // The names directly inside a directory entry in the order the system
  // yields them; empty when the directory cannot be opened or read.
  [[nodiscard]] Pending<std::vector<std::string>> list(const Entry& dir) const;
  // Removes a directory (which must be empty) or a file.
  [[nodiscard]] Pending<IoResult<void>> remove(const Entry& entry) const;

 private:
  std::string root_;
};

static_assert(Storage<Native>);

// Every read of a file, whole or streamed, opens it without blocking (a FIFO
// or a device cannot hold the open up) and looks at what it opened before
// reading: a regular file is read, and so is a directory, whose read gives
// the system's own error ("Is a directory"); a FIFO, a device or a socket is
// refused with the invalid-input error "not a regular file", so that a FIFO
// cannot hang a reader and /dev/zero cannot fill its memory. Links are
// followed, and what they lead to is what is checked.
inline constexpr std::string_view kNotRegular = "not a regular file";
[[nodiscard]] IoError not_a_regular_file();

// Reads a whole file into an exactly sized buffer.
IoResult<Bytes> read_file(const std::string& path);
// The same, calling `landed` with the bytes read so far after each read
// (large files are read a piece at a time).
IoResult<Bytes> read_file(const std::string& path, const std::function<void(ByteView)>& landed);
// The same, refusing a file of more than limit.most bytes with limit.beyond:
// from its size, before it is read, or once it grows past the bound.
IoResult<Bytes> read_file(const std::string& path, const ReadLimit& limit);
// Shows `sink` the file's bytes in order, in blocks of at most 1 MiB read
// into one buffer, so that a file of any size is looked at in bounded memory.
IoResult<void> stream_file(const std::string& path, const Sink& sink);
// Reads the file to its end, each piece into the buffer `into.room()` gives.
IoResult<void> stream_file_into(const std::string& path, const Into& into);

}  // namespace loomstave_store
