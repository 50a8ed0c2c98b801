// The directory backend: a container is a directory on the local file
// system. Every operation completes before it returns. This is the one place
// that turns entries and paths into system calls.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/storage/fd.hpp"
#include "store/storage/io_error.hpp"
#include "store/storage/storage.hpp"

namespace loomstave_store {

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
  [[nodiscard]] Pending<IoResult<std::optional<Bytes>>> read(const Entry& entry, const Landed& landed) const;
  // The whole file unless it holds more than limit.most bytes: then
  // limit.beyond, decided from the file's size before anything is read (and,
  // should the file grow while it is read, once it has passed the bound).
  [[nodiscard]] Pending<IoResult<std::optional<Bytes>>> read(const Entry& entry, const ReadLimit& limit) const;
  // Shows `sink` the file's bytes in blocks of at most 1 MiB, through one
  // buffer: false when it does not exist (ENOENT).
  [[nodiscard]] Pending<IoResult<bool>> stream(const Entry& entry, Sink sink) const;
  // The same unless the file holds more than limit.most bytes: then
  // limit.beyond, from its size before a byte is read (or once it has grown
  // past the bound).
  [[nodiscard]] Pending<IoResult<bool>> stream(const Entry& entry, Sink sink, const ReadLimit& limit) const;
  // Reads the file, each piece into the caller's buffer, to its end or until
  // `into.landed` says stop: false when it does not exist (ENOENT).
  [[nodiscard]] Pending<IoResult<bool>> stream_into(const Entry& entry, const Into& into) const;
  [[nodiscard]] Pending<IoResult<std::unique_ptr<RandomAccess>>> open_random(const Entry& entry) const;
  // Whether the path's metadata can be queried, following links.
  [[nodiscard]] Pending<bool> exists(const Entry& entry) const;
  // Replaces the entry atomically (write_atomically), creating missing
  // parent directories. Refuses ("{} leads outside the container", invalid
  // input) when the target's parent directory or an existing target resolves
  // outside the container's resolved root.
  [[nodiscard]] Pending<IoResult<void>> write(const Entry& entry, ByteView bytes, const Attributes* like = nullptr);
  // The names directly inside a directory entry in the order the system
  // yields them; empty when the directory cannot be opened or read.
  [[nodiscard]] Pending<std::vector<std::string>> list(const Entry& dir) const;
  // Removes a directory (which must be empty) or a file.
  [[nodiscard]] Pending<IoResult<void>> remove(const Entry& entry) const;

  // What stands at the entry's name (lstat).
  [[nodiscard]] IoResult<Standing> standing(const Entry& entry) const;
  // The permission bits, owner and group of the file at the entry (links
  // followed); nothing when there is none.
  [[nodiscard]] IoResult<std::optional<Attributes>> attributes(const Entry& entry) const;
  // The entry a write of `entry` replaces: the entry itself when no part of
  // it below the root is a symbolic link; otherwise, where the link leads,
  // which must lie inside the container's resolved root ("{} leads outside
  // the container" else). A link that leads nowhere is replaced itself.
  [[nodiscard]] IoResult<Entry> resolve(const Entry& entry) const;
  // Creates the entry's missing parent directories.
  [[nodiscard]] IoResult<void> make_parents(const Entry& entry) const;

  // A file this process creates and writes.
  using File = Fd;
  // Creates the file, exclusively and without following a link at its name
  // (EEXIST when anything stands there), with 0666 before the umask, or with
  // the bits of `like` (and, for a process that may give files away, its
  // owner and group).
  [[nodiscard]] IoResult<File> create(const Entry& entry, const Attributes* like) const;
  [[nodiscard]] IoResult<void> append(File& file, ByteView bytes) const;
  [[nodiscard]] IoResult<void> sync(File& file) const;
  [[nodiscard]] IoResult<void> close(File&& file) const;
  [[nodiscard]] IoResult<void> rename(const Entry& from, const Entry& to) const;
  // Opens the directory entry read-only and fsyncs it.
  [[nodiscard]] IoResult<void> sync_dir(const Entry& dir) const;

  // An advisory lock (flock) on the container directory, held while the
  // value lives. It changes nothing on disk, and a process that does not ask
  // for it never sees it.
  class RunLock {
   public:
    RunLock() = default;
    RunLock(Fd fd, RunLockState state) : fd_(std::move(fd)), state_(state) {}
    [[nodiscard]] RunLockState state() const noexcept { return state_; }

   private:
    Fd fd_;
    RunLockState state_ = RunLockState::Unavailable;
  };
  // Asks for the lock without waiting.
  [[nodiscard]] RunLock lock_run() const;

  // A regular file held open: whatever later happens to the name it was
  // opened by, it keeps looking at the same file.
  struct Watched {
    Fd fd;
    dev_t device = 0;
    ino_t inode = 0;
  };
  // Opens the file read-only (links followed, never waiting on a FIFO);
  // refuses anything but a regular file with "not a regular file".
  [[nodiscard]] IoResult<Watched> watch(const Entry& entry) const;
  // Whether the entry names that very file now (links followed).
  [[nodiscard]] bool named_by(const Watched& watched, const Entry& entry) const;
  // The file's size now.
  [[nodiscard]] IoResult<std::uint64_t> size(const Watched& watched) const;
  // Gives the file the further name `entry`, which must be free (EEXIST
  // otherwise: nothing is replaced). Made through /proc/self/fd, so it names
  // this file whatever its first name names by then; a file that has lost
  // all its names cannot be linked.
  [[nodiscard]] IoResult<void> link(const Watched& watched, const Entry& entry) const;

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
IoResult<Bytes> read_file(const std::string& path, const Landed& landed);
// The same, refusing a file of more than limit.most bytes with limit.beyond:
// from its size, before it is read, or once it grows past the bound.
IoResult<Bytes> read_file(const std::string& path, const ReadLimit& limit);
// Shows `sink` the file's bytes in order, in blocks of at most 1 MiB read
// into one buffer, so that a file of any size is looked at in bounded memory.
IoResult<void> stream_file(const std::string& path, const Sink& sink, const ReadLimit* limit = nullptr);
// Reads the file to its end, each piece into the buffer `into.room()` gives.
IoResult<void> stream_file_into(const std::string& path, const Into& into);

}  // namespace loomstave_store
