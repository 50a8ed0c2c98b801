/*
 * Keeps a store's files, folders and hard links in maps and acts out the failures a disk can have.
 * Each storage operation here first passes through enter(), which records the call and may answer
 * with a planned fault, before it touches the maps. Reads, listings and removals go through
 * later(), which runs their body at once or leaves it to a poll. Two views are kept side by side:
 * files is what callers see now, durable is what a power loss would leave, and the two share
 * inodes. Content moves to the durable side through sync(), names through sync_dir(), so a write
 * survives only after both. One mutex that is not recursive guards it all, so code that holds it
 * must not call another operation.
 */
#include "store/storage/memory.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "store/storage/atomic.hpp"

namespace loomstave_store {
namespace {

using State = MemoryStorage::State;
using Inode = MemoryStorage::Inode;

// "a/b/c" gives "a/b", and "a" gives the empty string, which stands for the root. Loops that climb
// from folder to folder stop on that empty result.
std::string parent_of(const std::string& entry) {
  const std::size_t slash = entry.rfind('/');
  return slash == std::string::npos ? std::string() : entry.substr(0, slash);
}

// Records a call and finds the fault it meets, if any. Under the lock.
std::optional<IoError> enter(State& s, std::string_view op, const std::string& entry) {
  std::string call(op);
  if (!entry.empty()) {
    call += ' ';
    call += entry;
  }
  s.calls.push_back(std::move(call));
  // The call just recorded is counted too: with off_after at 3, calls one to three go through and
  // the fourth fails. This returns before the faults are looked at, so their counts stand still
  // while the machine is off.
  if (s.off_after && s.calls.size() > *s.off_after) {
    return IoError::from_errno(EIO);
  }
  // Every fault that matches counts the call, whichever of them fails it.
  std::optional<IoError> failed;
  for (MemoryStorage::Fault& fault : s.faults) {
    // The order of the tests matters: seen goes up only when operation and entry match, and the
    // test of failed comes last so that a later fault still counts a call that an earlier one has
    // failed. A fault fires once: with nth at 2, the second match fails and the third, with seen
    // at 3, passes.
    if (fault.op == op && (!fault.entry || *fault.entry == entry) && ++fault.seen == fault.nth && !failed) {
      failed = fault.error;
    }
  }
  return failed;
}

// Keeps the rule that links equals the number of names in files that lead to the inode. A name
// already taken is pointed at the new inode and the old one loses a link, though it lives on while
// durable or an open handle still holds it.
void add_name(State& s, const std::string& entry, const std::shared_ptr<Inode>& inode) {
  auto [at, fresh] = s.files.try_emplace(entry, inode);
  if (!fresh) {
    --at->second->links;
    at->second = inode;
  }
  ++inode->links;
}

// Only the present view loses the name. The entry in durable stays until its folder is synced, so
// a power loss before that brings the file back.
void drop_name(State& s, std::map<std::string, std::shared_ptr<Inode>>::iterator at) {
  --at->second->links;
  s.files.erase(at);
}

std::shared_ptr<Inode> file_at(const State& s, const std::string& entry) {
  const auto found = s.files.find(entry);
  return found == s.files.end() ? nullptr : found->second;
}

// A missing entry is a success without a value, while a folder is EISDIR. An error planted in
// read_errors comes first, even for an entry that does not exist.
IoResult<std::optional<Bytes>> read_now(State& s, const std::string& entry, const ReadLimit* limit,
                                        const Landed* landed) {
  using R = IoResult<std::optional<Bytes>>;
  if (auto err = s.read_errors.find(entry); err != s.read_errors.end()) {
    return R(std::unexpect, err->second);
  }
  const std::shared_ptr<Inode> inode = file_at(s, entry);
  if (!inode) {
    if (s.dirs.contains(entry)) {
      return R(std::unexpect, IoError::from_errno(EISDIR));
    }
    return R(std::optional<Bytes>());
  }
  // A file of exactly the limit passes; only one byte more is refused, before anything is shown or
  // copied.
  if (limit != nullptr && inode->data.size() > limit->most) {
    return R(std::unexpect, limit->beyond);
  }
  if (landed != nullptr && *landed) {
    const ByteView all(inode->data);
    for (std::size_t at = 0; at < all.size();) {
      // Each call shows everything from the start, not just the new piece: 12 bytes with a piece
      // of 5 are shown as 5, 10 and then 12. The floor of 1 keeps a piece of 0 from looping
      // forever.
      at = std::min(all.size(), at + std::max<std::size_t>(s.piece, 1));
      (*landed)(all.first(at));
    }
  }
  return R(std::optional<Bytes>(inode->data));
}

}  // namespace

void State::put(const std::string& entry, Bytes bytes) {
  std::lock_guard lock(mutex);
  // A fresh inode rather than a change to the old one, so handles opened earlier keep the content
  // they had. Neither put() nor get() is recorded or can meet a fault.
  auto inode = std::make_shared<Inode>();
  inode->data = std::move(bytes);
  inode->synced = inode->data;
  add_name(*this, entry, inode);
  durable[entry] = inode;
  for (std::string dir = parent_of(entry); !dir.empty(); dir = parent_of(dir)) {
    dirs.insert(dir);
  }
}

// Takes no lock itself, since the other overload does and the mutex cannot be taken twice.
void State::put(const std::string& entry, std::string_view text) { put(entry, Bytes(text.begin(), text.end())); }

std::optional<Bytes> State::get(const std::string& entry) const {
  std::lock_guard lock(mutex);
  const std::shared_ptr<Inode> inode = file_at(*this, entry);
  if (!inode) {
    return std::nullopt;
  }
  return inode->data;
}

void State::power_loss(bool names_written) {
  std::lock_guard lock(mutex);
  // The links are counted anew because the set of names may change: all go to zero here, and each
  // name that survives adds one below. An inode left without a name stays at zero.
  for (auto& [entry, inode] : files) {
    inode->links = 0;
  }
  if (names_written) {
    durable = files;
  }
  files = durable;
  for (auto& [entry, inode] : files) {
    ++inode->links;
    // Content falls back to the last sync even when names_written kept the name: "abc" synced and
    // "de" appended leaves "abc", and a file never synced comes back empty. Folders in dirs are
    // not touched and so survive without a sync.
    inode->data = inode->synced;
  }
  off_after.reset();
  run_locked = false;
}

std::string MemoryStorage::names(const Entry& entry) const {
  // Without a root, "a/b" reads "mem:a/b". With the root "/x" it reads "/x/a/b", and a root that
  // already ends in a slash does not get a second one.
  if (state_->root.empty()) return "mem:" + entry.text();
  if (entry.empty()) return state_->root;
  return state_->root + (state_->root.ends_with('/') ? "" : "/") + entry.text();
}

template <class T, class Body>
Pending<T> MemoryStorage::later(const char* op, const Entry& entry, Body body) {
  {
    std::lock_guard lock(state_->mutex);
    // The call is recorded and its fault decided when the operation is issued, not when it
    // completes, so the order in calls is the order of issue even while not_ready holds.
    if (auto fault = enter(*state_, op, entry.text())) {
      // These two results have no place for an error, so a fault shows as false or as an empty
      // list.
      if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::vector<std::string>>) {
        return T{};
      } else {
        return T(std::unexpect, std::move(*fault));
      }
    }
    if (!state_->not_ready) {
      return body(*state_, entry.text());
    }
  }
  // The closure owns the state, a copy of the entry's text and the body, so it may be polled after
  // the storage and the caller's arguments are gone. It sees the state as it stands when it
  // finally runs, not as it was at the call.
  return Pending<T>::later([state = state_, e = entry.text(), body = std::move(body)]() -> std::optional<T> {
    std::lock_guard lock(state->mutex);
    if (state->not_ready) return std::nullopt;
    return body(*state, e);
  });
}

Pending<IoResult<std::optional<Bytes>>> MemoryStorage::read(const Entry& entry) {
  return later<IoResult<std::optional<Bytes>>>(
      "read", entry, [](State& s, const std::string& e) { return read_now(s, e, nullptr, nullptr); });
}

Pending<IoResult<std::optional<Bytes>>> MemoryStorage::read(const Entry& entry, const ReadLimit& limit) {
  // The limit is captured by value because the body may run after the caller's reference has
  // ended; the pointer handed on is to that copy. The overload for Landed does the same.
  return later<IoResult<std::optional<Bytes>>>(
      "read", entry, [limit](State& s, const std::string& e) { return read_now(s, e, &limit, nullptr); });
}

Pending<IoResult<std::optional<Bytes>>> MemoryStorage::read(const Entry& entry, const Landed& landed) {
  return later<IoResult<std::optional<Bytes>>>(
      "read", entry, [landed](State& s, const std::string& e) { return read_now(s, e, nullptr, &landed); });
}

Pending<IoResult<bool>> MemoryStorage::stream(const Entry& entry, Sink sink) {
  // No size exceeds UINT64_MAX, so the error given here is never returned.
  return stream(entry, std::move(sink), ReadLimit{UINT64_MAX, IoError::not_found()});
}

Pending<IoResult<bool>> MemoryStorage::stream(const Entry& entry, Sink sink, const ReadLimit& limit) {
  using R = IoResult<bool>;
  // The sink runs while the state's mutex is held, so it must not call back into this storage.
  return later<R>("stream", entry, [sink = std::move(sink), limit](State& s, const std::string& e) -> R {
    if (auto err = s.read_errors.find(e); err != s.read_errors.end()) return R(std::unexpect, err->second);
    const std::shared_ptr<Inode> inode = file_at(s, e);
    if (!inode) return s.dirs.contains(e) ? R(std::unexpect, IoError::from_errno(EISDIR)) : R(false);
    if (inode->data.size() > limit.most) return R(std::unexpect, limit.beyond);
    const ByteView all(inode->data);
    const std::size_t block = std::max<std::size_t>(s.block, 1);
    // Sixteen bytes in blocks of 7 arrive as 7, 7 and 2. An empty file never calls the sink and
    // still gives true.
    for (std::size_t at = 0; at < all.size(); at += block) {
      sink(all.subspan(at, std::min(block, all.size() - at)));
    }
    return R(true);
  });
}

namespace {

// The file's bytes as they stood when it was opened, read a block at a time
// as the state says its reads land.
class MemoryRandomAccess final : public RandomAccess {
 public:
  MemoryRandomAccess(Bytes bytes, std::size_t block)
      : bytes_(std::move(bytes)), block_(std::max<std::size_t>(block, 1)) {}
  [[nodiscard]] std::uint64_t size() const noexcept override { return bytes_.size(); }
  [[nodiscard]] IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> into) const override {
    // This test must come before the subtraction below, which would wrap around for an offset past
    // the end.
    if (offset >= bytes_.size()) return std::size_t{0};
    // Near the end the count is short: 20 bytes read at offset 15 into room for 10 give 5.
    const std::size_t n = std::min<std::uint64_t>(into.size(), bytes_.size() - offset);
    for (std::size_t at = 0; at < n; at += block_) {
      std::memcpy(into.data() + at, bytes_.data() + offset + at, std::min(block_, n - at));
    }
    return n;
  }

 private:
  Bytes bytes_;
  std::size_t block_;
};

}  // namespace

Pending<IoResult<std::unique_ptr<RandomAccess>>> MemoryStorage::open_random(const Entry& entry) {
  using R = IoResult<std::unique_ptr<RandomAccess>>;
  return later<R>("open_random", entry, [](State& s, const std::string& e) -> R {
    if (auto err = s.read_errors.find(e); err != s.read_errors.end()) return R(std::unexpect, err->second);
    const std::shared_ptr<Inode> inode = file_at(s, e);
    if (!inode) {
      if (s.dirs.contains(e)) return R(std::unexpect, IoError::from_errno(EISDIR));
      return R(std::unique_ptr<RandomAccess>());
    }
    // The reader gets its own copy of the bytes, so it needs no lock, and later appends or renames
    // do not show in it. Only the opening is recorded and can meet a fault.
    return R(std::make_unique<MemoryRandomAccess>(inode->data, s.block));
  });
}

Pending<IoResult<bool>> MemoryStorage::stream_into(const Entry& entry, const Into& into) {
  using R = IoResult<bool>;
  // Recorded as "stream", so a fault planned for that operation counts these calls as well.
  return later<R>("stream", entry, [into](State& s, const std::string& e) -> R {
    if (auto err = s.read_errors.find(e); err != s.read_errors.end()) return R(std::unexpect, err->second);
    const std::shared_ptr<Inode> inode = file_at(s, e);
    if (!inode) return s.dirs.contains(e) ? R(std::unexpect, IoError::from_errno(EISDIR)) : R(false);
    const ByteView all(inode->data);
    for (std::size_t at = 0; at < all.size();) {
      const std::span<std::uint8_t> room = into.room();
      // The smallest of the three decides: room for 4 with a piece of 5 takes 4. Being told to
      // stop early is still a success and gives true.
      const std::size_t n = std::min({room.size(), std::max<std::size_t>(s.piece, 1), all.size() - at});
      std::memcpy(room.data(), all.data() + at, n);
      at += n;
      if (!into.landed(n)) break;
    }
    return R(true);
  });
}

Pending<bool> MemoryStorage::exists(const Entry& entry) {
  return later<bool>("exists", entry,
                     [](State& s, const std::string& e) { return s.files.contains(e) || s.dirs.contains(e); });
}

Pending<IoResult<void>> MemoryStorage::write(const Entry& entry, ByteView bytes, const Attributes* like) {
  {
    // The lock is held for this check alone, since make_parents() and the steps of the atomic
    // write take it themselves. The write is thus recorded first and its parts after it, each able
    // to fail on its own.
    std::lock_guard lock(state_->mutex);
    if (auto fault = enter(*state_, "write", entry.text())) {
      return IoResult<void>(std::unexpect, std::move(*fault));
    }
  }
  if (IoResult<void> made = make_parents(entry); !made) {
    return made;
  }
  return write_atomically(*this, entry, bytes, like);
}

Pending<std::vector<std::string>> MemoryStorage::list(const Entry& dir) {
  return later<std::vector<std::string>>("list", dir, [](State& s, const std::string& d) {
    std::set<std::string> found;
    const std::string prefix = d.empty() ? std::string() : d + "/";
    // Keeps direct children only: under "revs", "revs/1" gives "1" while "revs/a/2" is passed
    // over, and "a" is found through dirs instead.
    const auto take = [&](const std::string& name) {
      if (name.starts_with(prefix) && name.size() > prefix.size() &&
          name.find('/', prefix.size()) == std::string::npos) {
        found.insert(name.substr(prefix.size()));
      }
    };
    for (const auto& [name, inode] : s.files) take(name);
    for (const std::string& name : s.dirs) take(name);
    return std::vector<std::string>(found.rbegin(), found.rend());
  });
}

Pending<IoResult<void>> MemoryStorage::remove(const Entry& entry) {
  using R = IoResult<void>;
  return later<R>("remove", entry, [](State& s, const std::string& e) -> R {
    if (auto at = s.files.find(e); at != s.files.end()) {
      drop_name(s, at);
      return R();
    }
    if (s.dirs.contains(e)) {
      // The slash keeps a neighbour such as "ab/x" from making the folder "a" look full.
      const std::string prefix = e + "/";
      const bool empty =
          std::none_of(s.files.begin(), s.files.end(), [&](const auto& f) { return f.first.starts_with(prefix); }) &&
          std::none_of(s.dirs.begin(), s.dirs.end(), [&](const auto& d) { return d.starts_with(prefix); });
      if (!empty) return R(std::unexpect, IoError::from_errno(ENOTEMPTY));
      s.dirs.erase(e);
      return R();
    }
    return R(std::unexpect, IoError::from_errno(ENOENT));
  });
}

IoResult<Standing> MemoryStorage::standing(const Entry& entry) {
  std::lock_guard lock(state_->mutex);
  if (auto fault = enter(*state_, "standing", entry.text())) return std::unexpected(std::move(*fault));
  if (const std::shared_ptr<Inode> inode = file_at(*state_, entry.text())) {
    return Standing{Standing::Kind::File, inode->links, inode->data.size()};
  }
  if (state_->dirs.contains(entry.text())) return Standing{Standing::Kind::Directory, 0, 0};
  return Standing{};
}

IoResult<std::optional<Attributes>> MemoryStorage::attributes(const Entry& entry) {
  std::lock_guard lock(state_->mutex);
  if (auto fault = enter(*state_, "attributes", entry.text())) return std::unexpected(std::move(*fault));
  if (const std::shared_ptr<Inode> inode = file_at(*state_, entry.text())) return inode->attributes;
  return std::optional<Attributes>();
}

IoResult<Entry> MemoryStorage::resolve(const Entry& entry) {
  std::lock_guard lock(state_->mutex);
  if (auto fault = enter(*state_, "resolve", entry.text())) return std::unexpected(std::move(*fault));
  return entry;
}

IoResult<void> MemoryStorage::make_parents(const Entry& entry) {
  std::lock_guard lock(state_->mutex);
  if (auto fault = enter(*state_, "make_parents", entry.text())) return std::unexpected(std::move(*fault));
  for (std::string dir = parent_of(entry.text()); !dir.empty(); dir = parent_of(dir)) {
    // A file cannot also serve as a folder, so an ancestor that is one ends the climb with
    // ENOTDIR.
    if (state_->files.contains(dir)) return std::unexpected(IoError::from_errno(ENOTDIR));
    state_->dirs.insert(dir);
  }
  return {};
}

IoResult<MemoryStorage::File> MemoryStorage::create(const Entry& entry, const Attributes* like) {
  std::lock_guard lock(state_->mutex);
  if (auto fault = enter(*state_, "create", entry.text())) return std::unexpected(std::move(*fault));
  if (state_->files.contains(entry.text()) || state_->dirs.contains(entry.text())) {
    return std::unexpected(IoError::from_errno(EEXIST));
  }
  auto inode = std::make_shared<Inode>();
  if (like != nullptr) inode->attributes = *like;
  add_name(*state_, entry.text(), inode);
  // The handle shares the inode with the map, so appends through it reach the file under whatever
  // name it has later. Its synced content is still empty.
  return File{std::move(inode), entry.text()};
}

IoResult<void> MemoryStorage::append(File& file, ByteView bytes) {
  std::lock_guard lock(state_->mutex);
  if (auto fault = enter(*state_, "append", file.entry)) return std::unexpected(std::move(*fault));
  file.inode->data.insert(file.inode->data.end(), bytes.begin(), bytes.end());
  return {};
}

IoResult<void> MemoryStorage::sync(File& file) {
  std::lock_guard lock(state_->mutex);
  if (auto fault = enter(*state_, "sync", file.entry)) return std::unexpected(std::move(*fault));
  // Makes the content durable but not the name: a new file also needs sync_dir() on its folder to
  // outlive a power loss.
  file.inode->synced = file.inode->data;
  return {};
}

IoResult<void> MemoryStorage::close(File&& file) {
  // Taking the handle over first means it is spent even when the close fails. Closing a spent one
  // again succeeds and is not recorded.
  File closing = std::move(file);
  if (!closing.inode) return {};
  std::lock_guard lock(state_->mutex);
  if (auto fault = enter(*state_, "close", closing.entry)) return std::unexpected(std::move(*fault));
  return {};
}

IoResult<void> MemoryStorage::rename(const Entry& from, const Entry& to) {
  std::lock_guard lock(state_->mutex);
  // Both names form the recorded entry, so a fault for one certain rename must give them as "from
  // to".
  if (auto fault = enter(*state_, "rename", from.text() + " " + to.text())) return std::unexpected(std::move(*fault));
  const auto at = state_->files.find(from.text());
  if (at == state_->files.end()) return std::unexpected(IoError::from_errno(ENOENT));
  if (state_->dirs.contains(to.text())) return std::unexpected(IoError::from_errno(EISDIR));
  // A copy, not a reference: drop_name() erases the map node that at->second lives in.
  const std::shared_ptr<Inode> inode = at->second;
  drop_name(*state_, at);
  add_name(*state_, to.text(), inode);
  return {};
}

IoResult<void> MemoryStorage::sync_dir(const Entry& dir) {
  std::lock_guard lock(state_->mutex);
  if (auto fault = enter(*state_, "sync_dir", dir.text())) return std::unexpected(std::move(*fault));
  State& s = *state_;
  // Replaces the durable names directly in this folder with the present ones, so removals become
  // lasting along with creations. Names in deeper folders stay as they were, and a rename between
  // two folders needs a sync of each.
  for (auto at = s.durable.begin(); at != s.durable.end();) {
    at = parent_of(at->first) == dir.text() ? s.durable.erase(at) : std::next(at);
  }
  for (const auto& [entry, inode] : s.files) {
    if (parent_of(entry) == dir.text()) s.durable.emplace(entry, inode);
  }
  return {};
}

MemoryStorage::RunLock::RunLock(RunLock&& other) noexcept
    : state_(std::move(other.state_)), lock_(std::exchange(other.lock_, RunLockState::Unavailable)) {}

MemoryStorage::RunLock& MemoryStorage::RunLock::operator=(RunLock&& other) noexcept {
  if (this != &other) {
    // Takes over the lock held so far and releases it at the end of this block, through its
    // destructor.
    RunLock gone(std::move(*this));
    state_ = std::move(other.state_);
    lock_ = std::exchange(other.lock_, RunLockState::Unavailable);
  }
  return *this;
}

MemoryStorage::RunLock::~RunLock() {
  // Only the holder clears the flag; a Busy result that went away would otherwise free a lock that
  // someone else holds. The mutex is taken here, so a held lock must not be destroyed by code that
  // already has it.
  if (state_ && lock_ == RunLockState::Held) {
    std::lock_guard lock(state_->mutex);
    state_->run_locked = false;
  }
}

MemoryStorage::RunLock MemoryStorage::lock_run() {
  std::lock_guard lock(state_->mutex);
  if (enter(*state_, "lock_run", "")) return RunLock(state_, RunLockState::Unavailable);
  if (state_->run_locked) return RunLock(state_, RunLockState::Busy);
  state_->run_locked = true;
  return RunLock(state_, RunLockState::Held);
}

IoResult<MemoryStorage::Watched> MemoryStorage::watch(const Entry& entry) {
  std::lock_guard lock(state_->mutex);
  if (auto fault = enter(*state_, "watch", entry.text())) return std::unexpected(std::move(*fault));
  std::shared_ptr<Inode> inode = file_at(*state_, entry.text());
  if (!inode) return std::unexpected(IoError::from_errno(ENOENT));
  return Watched{std::move(inode)};
}

bool MemoryStorage::named_by(const Watched& watched, const Entry& entry) {
  std::lock_guard lock(state_->mutex);
  if (enter(*state_, "named_by", entry.text())) return false;
  // Compares identity, not content: once another file is renamed over the entry this is false,
  // even with equal bytes. A missing entry gives null and so false too.
  return file_at(*state_, entry.text()) == watched.inode;
}

IoResult<std::uint64_t> MemoryStorage::size(const Watched& watched) {
  std::lock_guard lock(state_->mutex);
  if (auto fault = enter(*state_, "size", "")) return std::unexpected(std::move(*fault));
  return static_cast<std::uint64_t>(watched.inode->data.size());
}

IoResult<void> MemoryStorage::link(const Watched& watched, const Entry& entry) {
  std::lock_guard lock(state_->mutex);
  if (auto fault = enter(*state_, "link", entry.text())) return std::unexpected(std::move(*fault));
  if (state_->files.contains(entry.text()) || state_->dirs.contains(entry.text())) {
    return std::unexpected(IoError::from_errno(EEXIST));
  }
  // A file whose last name is gone cannot be given a new one, although the watcher still keeps its
  // inode alive.
  if (watched.inode->links == 0) return std::unexpected(IoError::from_errno(ENOENT));
  add_name(*state_, entry.text(), watched.inode);
  return {};
}

}  // namespace loomstave_store
