// Guards for a run that rewrites a directory container in place while a
// writer that keeps to the container lock may still come along: an advisory
// lock on the directory, so that two such runs never overlap, and a file kept
// open from the moment it was read, so that the run can tell afterwards
// whether anyone wrote to it and can give it a second name that outlives the
// replacement of its first.
//
// Nothing here creates, reads or removes the container's "lock" entry.
#pragma once

#include <sys/types.h>

#include <concepts>
#include <cstdint>
#include <string>

#include "store/storage/io_error.hpp"
#include "store/storage/storage.hpp"

namespace loomstave_store::exclusive {

// A storage whose entries are files of the local file system, each at the
// path the storage names for it (the directory backend).
template <class S>
concept OnDisk = Storage<S> && requires(const S& storage, const Entry& entry) {
  { storage.path(entry) } -> std::same_as<std::string>;
};

// An advisory lock (flock) on a directory, held while the value lives. It
// changes nothing on disk, and a process that does not ask for it never sees
// it. Move-only; the directory is closed, and the lock so released, by the
// destructor.
class DirectoryLock {
 public:
  enum class State {
    Held,         // this value holds the lock
    Busy,         // another open description of the directory holds it
    Unavailable,  // the directory cannot be opened, or its file system cannot lock (ENOLCK, EOPNOTSUPP)
  };

  // Holds nothing.
  DirectoryLock() = default;
  // Asks for the lock without waiting: Busy when someone else holds it.
  static DirectoryLock take(const std::string& dir);

  DirectoryLock(DirectoryLock&& other) noexcept;
  DirectoryLock& operator=(DirectoryLock&& other) noexcept;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock();

  [[nodiscard]] State state() const noexcept { return state_; }

 private:
  DirectoryLock(int fd, State state) : fd_(fd), state_(state) {}
  int fd_ = -1;
  State state_ = State::Unavailable;
};

// A regular file held open. Whatever later happens to the name it was opened
// by, the value keeps looking at the same file. Move-only; closed by the
// destructor.
class KeptFile {
 public:
  // Opens the file read-only (following links, never waiting on a FIFO);
  // refuses anything but a regular file with "not a regular file".
  static IoResult<KeptFile> open(const std::string& path);

  KeptFile(KeptFile&& other) noexcept;
  KeptFile& operator=(KeptFile&& other) noexcept;
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;
  ~KeptFile();

  // Whether `path` names this very file now (links followed); false when it
  // names another file or nothing.
  [[nodiscard]] bool named_by(const std::string& path) const;
  // The file's size now.
  [[nodiscard]] IoResult<std::uint64_t> size() const;
  // Gives the file the further name `path`, which must be free (the
  // system's "File exists" otherwise: nothing is ever replaced). The link is
  // made through /proc/self/fd, so it names this file whatever its first
  // name names by then. The system refuses to link a file that has lost all
  // its names, so this is done while it still has one.
  [[nodiscard]] IoResult<void> link_to(const std::string& path) const;

 private:
  KeptFile(int fd, dev_t device, ino_t inode) : fd_(fd), device_(device), inode_(inode) {}
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace loomstave_store::exclusive
