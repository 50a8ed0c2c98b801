// A backend held in memory, for the engines' tests and fuzz targets, in the
// manner of LevelDB's in-memory and fault-injecting environments: entries in
// a map, a record of every call, faults injected on the Nth call of any
// operation, operations that do not complete at once, and power loss: a
// file's content survives only up to its last sync, and a creation, rename
// or removal only once its folder was synced.
//
// The state is shared, so that a test keeps a handle on it after the storage
// has been moved into a container or handed to an engine. Every operation
// takes the state's lock: reads may come from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "store/storage/io_error.hpp"
#include "store/storage/storage.hpp"

namespace loomstave_store {

class MemoryStorage {
 public:
  // One file: its content now, the content its last sync made durable, and
  // its attributes. Several names may share one (hard links).
  struct Inode {
    Bytes data;
    Bytes synced;
    Attributes attributes{0644, 0, 0};
    std::uint64_t links = 0;
  };

  // A fault: the `nth` call (1-based) of operation `op` ("read", "stream",
  // "create", "append", "sync", "close", "rename", "sync_dir", "remove",
  // "write", "standing", "attributes", "watch", "link", ... as recorded in
  // `calls`), or of that operation on `entry` alone when one is given, fails
  // with `error` and has no effect.
  struct Fault {
    std::string op;
    std::optional<std::string> entry;
    std::size_t nth = 1;
    IoError error;
    std::size_t seen = 0;
  };

  struct State {
    std::map<std::string, std::shared_ptr<Inode>> files;    // by entry, as seen now
    std::map<std::string, std::shared_ptr<Inode>> durable;  // by entry, as a power loss would leave them
    std::set<std::string> dirs;                             // entries that are folders
    std::map<std::string, IoError> read_errors;             // every read of the entry fails so
    std::vector<Fault> faults;
    // Once this many calls have been made, the machine is off: every later
    // call fails with EIO and changes nothing (power_loss() turns it on).
    std::optional<std::size_t> off_after;
    bool not_ready = false;          // every operation yields nothing when polled
    std::vector<std::string> calls;  // "read x", "create x", "rename x y", ...
    std::size_t block = 7;           // the most bytes `stream` shows at once
    std::size_t piece = 5;           // the most bytes a read in pieces takes at once
    bool run_locked = false;
    // Where the entries are said to live in messages: "mem:" and the entry,
    // or, with a root, the root and the entry as a directory would have it.
    std::string root;
    mutable std::mutex mutex;

    // Sets an entry's content as if written and made durable long ago.
    void put(const std::string& entry, Bytes bytes);
    void put(const std::string& entry, std::string_view text);
    // The entry's content now, if it is a file.
    [[nodiscard]] std::optional<Bytes> get(const std::string& entry) const;
    // The power goes and comes back: only what was made durable is left.
    // Every file's content is what its last sync made durable. The names are
    // those of the folders' last syncs; or, with `names_written`, every name
    // as it stands (a file system may write a rename out before it is asked
    // to, but never the data behind it).
    void power_loss(bool names_written = false);
  };

  explicit MemoryStorage(std::shared_ptr<State> state = std::make_shared<State>()) : state_(std::move(state)) {}

  [[nodiscard]] const std::shared_ptr<State>& state() const noexcept { return state_; }

  [[nodiscard]] Name name() const { return *Name::make("memory"); }
  [[nodiscard]] std::string names(const Entry& entry) const;

  [[nodiscard]] Pending<IoResult<std::optional<Bytes>>> read(const Entry& entry);
  [[nodiscard]] Pending<IoResult<std::optional<Bytes>>> read(const Entry& entry, const ReadLimit& limit);
  [[nodiscard]] Pending<IoResult<std::optional<Bytes>>> read(const Entry& entry, const Landed& landed);
  // In blocks of at most `block` bytes, so that a reader's joining of blocks
  // is exercised.
  [[nodiscard]] Pending<IoResult<bool>> stream(const Entry& entry, Sink sink);
  [[nodiscard]] Pending<IoResult<std::unique_ptr<RandomAccess>>> open_random(const Entry& entry);
  [[nodiscard]] Pending<IoResult<bool>> stream(const Entry& entry, Sink sink, const ReadLimit& limit);
  [[nodiscard]] Pending<IoResult<bool>> stream_into(const Entry& entry, const Into& into);
  [[nodiscard]] Pending<bool> exists(const Entry& entry);
  [[nodiscard]] Pending<IoResult<void>> write(const Entry& entry, ByteView bytes, const Attributes* like = nullptr);
  // Names directly under `dir`, in reverse order (a backend's listing order
  // is its own).
  [[nodiscard]] Pending<std::vector<std::string>> list(const Entry& dir);
  [[nodiscard]] Pending<IoResult<void>> remove(const Entry& entry);

  [[nodiscard]] IoResult<Standing> standing(const Entry& entry);
  [[nodiscard]] IoResult<std::optional<Attributes>> attributes(const Entry& entry);
  // There are no links in memory: every entry is its own target.
  [[nodiscard]] IoResult<Entry> resolve(const Entry& entry);
  [[nodiscard]] IoResult<void> make_parents(const Entry& entry);

  struct File {
    std::shared_ptr<Inode> inode;
    std::string entry;
  };
  [[nodiscard]] IoResult<File> create(const Entry& entry, const Attributes* like);
  [[nodiscard]] IoResult<void> append(File& file, ByteView bytes);
  [[nodiscard]] IoResult<void> sync(File& file);
  [[nodiscard]] IoResult<void> close(File&& file);
  [[nodiscard]] IoResult<void> rename(const Entry& from, const Entry& to);
  [[nodiscard]] IoResult<void> sync_dir(const Entry& dir);

  class RunLock {
   public:
    RunLock() = default;
    RunLock(std::shared_ptr<State> state, RunLockState lock) : state_(std::move(state)), lock_(lock) {}
    RunLock(RunLock&& other) noexcept;
    RunLock& operator=(RunLock&& other) noexcept;
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;
    ~RunLock();
    [[nodiscard]] RunLockState state() const noexcept { return lock_; }

   private:
    std::shared_ptr<State> state_;
    RunLockState lock_ = RunLockState::Unavailable;
  };
  [[nodiscard]] RunLock lock_run();

  struct Watched {
    std::shared_ptr<Inode> inode;
  };
  [[nodiscard]] IoResult<Watched> watch(const Entry& entry);
  [[nodiscard]] bool named_by(const Watched& watched, const Entry& entry);
  [[nodiscard]] IoResult<std::uint64_t> size(const Watched& watched);
  [[nodiscard]] IoResult<void> link(const Watched& watched, const Entry& entry);

 private:
  template <class T, class Body>
  Pending<T> later(const char* op, const Entry& entry, Body body);

  std::shared_ptr<State> state_;
};

static_assert(Storage<MemoryStorage>);

}  // namespace loomstave_store
