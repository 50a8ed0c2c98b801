#include "store/storage/native.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "store/storage/atomic.hpp"
#include "store/storage/layout.hpp"
#include "store/storage/path.hpp"
#include "store/text.hpp"

namespace loomstave_store {
namespace {

// Creates the directory and its missing ancestors, as `mkdir -p` does.
IoResult<void> create_dir_all(const std::string& dir) {
  if (dir.empty()) {
    return {};
  }
  if (::mkdir(dir.c_str(), 0777) == 0) {
    return {};
  }
  int err = errno;
  if (err == ENOENT) {
    std::optional<std::string_view> up = path::parent(dir);
    if (up) {
      IoResult<void> made = create_dir_all(std::string(*up));
      if (!made) {
        return made;
      }
    }
    if (::mkdir(dir.c_str(), 0777) == 0) {
      return {};
    }
    err = errno;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return {};
  }
  return std::unexpected(IoError::from_errno(err));
}

IoResult<std::string> real_path(const std::string& p) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(p.c_str(), nullptr), &std::free);
  if (!resolved) {
    return std::unexpected(last_error());
  }
  return std::string(resolved.get());
}

bool lies_within(std::string_view inner, std::string_view root) {
  if (!inner.starts_with(root)) {
    return false;
  }
  return inner.size() == root.size() || root.ends_with('/') || inner[root.size()] == '/';
}

// A large buffer is first zero-filled and then read into, page by page:
// fault all its pages in with one call first, which costs far less than a
// page fault per page. Only advice: a kernel without it refuses (EINVAL), and
// the pages then fault in one at a time as before.
void prefault(void* start, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
  constexpr std::size_t kWorthIt = std::size_t{1} << 20;
  if (size < kWorthIt) {
    return;
  }
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(start);
  const auto from = (first + page - 1) / page * page;
  const auto to = (first + size) / page * page;
  if (to > from) {
    ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
  }
#else
  (void)start;
  (void)size;
#endif
}

}  // namespace

IoError not_a_regular_file() { return IoError::invalid_input(std::string(kNotRegular)); }

namespace {

// An open file to read and its size when it was opened (0 for a directory).
struct Opened {
  Fd fd;
  std::uint64_t size;
};

// Opens a file to read, as the header describes. O_NONBLOCK keeps the open
// of a FIFO without a writer (or of a device that waits for a carrier) from
// blocking, and O_NOCTTY keeps a terminal from becoming ours; the flag is
// cleared again before a regular file is read, where it means nothing on
// most file systems but might to a network or FUSE one.
IoResult<Opened> open_to_read(const std::string& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    // A socket cannot be opened at all (ENXIO); name it by its kind, as a
    // FIFO or a device is, rather than by the open's error.
    struct stat st {};
    if (err != ENOENT && ::stat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      return std::unexpected(not_a_regular_file());
    }
    return std::unexpected(IoError::from_errno(err));
  }
  Fd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(last_error());
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return std::unexpected(not_a_regular_file());
  }
  // O_NONBLOCK is the only status flag the open set, so clearing them all
  // clears it.
  if (S_ISREG(st.st_mode) && ::fcntl(fd, F_SETFL, 0) != 0) {
    return std::unexpected(last_error());
  }
  // A directory's size says nothing about a read, which fails anyway.
  const bool sized = S_ISREG(st.st_mode) && st.st_size > 0;
  return Opened{std::move(file), sized ? static_cast<std::uint64_t>(st.st_size) : 0};
}

IoResult<Bytes> read_whole(const std::string& p, const Landed& landed, const ReadLimit* limit) {
  IoResult<Opened> opened = open_to_read(p);
  if (!opened) {
    return std::unexpected(std::move(opened.error()));
  }
  const int fd = opened->fd.get();
  if (limit != nullptr && opened->size > limit->most) {
    return std::unexpected(limit->beyond);
  }
  Bytes bytes;
  if (opened->size > 0) {
    const auto size = static_cast<std::size_t>(opened->size);
    bytes.reserve(size);
    prefault(bytes.data(), size);
    bytes.resize(size);
  }
  std::size_t filled = 0;
  // The size from fstat is only a hint (the file may grow, or report no size
  // at all, as under /proc): once it is filled, read on through a small buffer
  // so that finding the end costs no large allocation.
  std::uint8_t probe[16384];
  while (true) {
    const bool into_buffer = filled < bytes.size();
    std::uint8_t* dest = into_buffer ? bytes.data() + filled : probe;
    // With someone watching, a piece small enough to be still cached when
    // they look at it.
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    std::size_t room = into_buffer ? bytes.size() - filled : sizeof probe;
    if (landed && into_buffer) {
      room = std::min(room, kPiece);
    }
    ssize_t got = ::read(fd, dest, room);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(last_error());
    }
    if (got == 0) {
      break;
    }
    if (!into_buffer) {
      bytes.insert(bytes.end(), probe, probe + got);
    }
    filled += static_cast<std::size_t>(got);
    if (limit != nullptr && filled > limit->most) {
      return std::unexpected(limit->beyond);
    }
    if (landed) {
      landed(ByteView(bytes.data(), filled));
    }
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace

IoResult<Bytes> read_file(const std::string& p) { return read_whole(p, Landed(), nullptr); }

IoResult<Bytes> read_file(const std::string& p, const Landed& landed) { return read_whole(p, landed, nullptr); }

IoResult<Bytes> read_file(const std::string& p, const ReadLimit& limit) { return read_whole(p, Landed(), &limit); }

namespace {

// Reads an open file to its end, each piece into the buffer `room` gives,
// until `landed` says stop.
IoResult<void> read_pieces(int fd, const std::function<std::span<std::uint8_t>()>& room,
                           const std::function<bool(std::size_t)>& landed) {
  while (true) {
    const std::span<std::uint8_t> into = room();
    const ssize_t got = ::read(fd, into.data(), into.size());
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(last_error());
    }
    if (got == 0) {
      return {};
    }
    if (!landed(static_cast<std::size_t>(got))) {
      return {};
    }
  }
}

}  // namespace

IoResult<void> stream_file(const std::string& p, const Sink& sink, const ReadLimit* limit) {
  IoResult<Opened> opened = open_to_read(p);
  if (!opened) {
    return std::unexpected(std::move(opened.error()));
  }
  if (limit != nullptr && opened->size > limit->most) {
    return std::unexpected(limit->beyond);
  }
  std::uint64_t shown = 0;
  // One read past a small file's size finds its end in the same buffer.
  constexpr std::size_t kLeast = std::size_t{16} << 10;
  constexpr std::size_t kMost = std::size_t{1} << 20;
  const std::size_t block = static_cast<std::size_t>(std::clamp<std::uint64_t>(opened->size + 1, kLeast, kMost));
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(block);
  IoResult<void> read = read_pieces(
      opened->fd.get(), [&] { return std::span<std::uint8_t>(buffer.get(), block); },
      [&](std::size_t got) {
        shown += got;
        if (limit != nullptr && shown > limit->most) {
          return false;
        }
        sink(ByteView(buffer.get(), got));
        return true;
      });
  if (!read) {
    return read;
  }
  if (limit != nullptr && shown > limit->most) {
    return std::unexpected(limit->beyond);
  }
  return {};
}

IoResult<void> stream_file_into(const std::string& p, const Into& into) {
  IoResult<Opened> opened = open_to_read(p);
  if (!opened) {
    return std::unexpected(std::move(opened.error()));
  }
  return read_pieces(opened->fd.get(), into.room, into.landed);
}

std::string Native::path(const Entry& entry) const {
  if (entry.empty()) {
    return root_;
  }
  std::string out = root_;
  if (!out.empty() && out.back() != '/') {
    out.push_back('/');
  }
  out.append(entry.text());
  return out;
}

IoResult<std::string> Native::holding(const Entry& entry) const {
  std::string p = path(entry);
  std::optional<std::string_view> up = path::parent(p);
  if (up) {
    IoResult<void> made = create_dir_all(std::string(*up));
    if (!made) {
      return std::unexpected(std::move(made.error()));
    }
  }
  return p;
}

Name Native::name() const {
  std::optional<std::string_view> last = path::file_name(root_);
  if (last) {
    std::optional<Name> accepted = Name::make(lossy_utf8(*last));
    if (accepted) {
      return *std::move(accepted);
    }
  }
  return Name::unchecked(lossy_utf8(root_));
}

std::string Native::names(const Entry& entry) const { return lossy_utf8(path(entry)); }

Pending<IoResult<std::optional<Bytes>>> Native::read(const Entry& entry) const { return read(entry, Landed()); }

Pending<IoResult<std::optional<Bytes>>> Native::read(const Entry& entry, const Landed& landed) const {
  using Result = IoResult<std::optional<Bytes>>;
  IoResult<Bytes> bytes = read_file(path(entry), landed);
  if (bytes) {
    return Result(std::move(*bytes));
  }
  if (bytes.error().os_error() == ENOENT) {
    return Result(std::nullopt);
  }
  return Result(std::unexpect, std::move(bytes.error()));
}

Pending<IoResult<std::optional<Bytes>>> Native::read(const Entry& entry, const ReadLimit& limit) const {
  using Result = IoResult<std::optional<Bytes>>;
  IoResult<Bytes> bytes = read_file(path(entry), limit);
  if (bytes) {
    return Result(std::move(*bytes));
  }
  if (bytes.error().os_error() == ENOENT) {
    return Result(std::nullopt);
  }
  return Result(std::unexpect, std::move(bytes.error()));
}

namespace {

// A streamed read's outcome: true when the file was read, false when it does
// not exist (ENOENT), else the error.
IoResult<bool> found(IoResult<void>&& streamed) {
  if (streamed) {
    return true;
  }
  if (streamed.error().os_error() == ENOENT) {
    return false;
  }
  return std::unexpected(std::move(streamed.error()));
}

}  // namespace

Pending<IoResult<bool>> Native::stream_into(const Entry& entry, const Into& into) const {
  return found(stream_file_into(path(entry), into));
}

namespace {

// A regular file held open; pread at each offset.
class NativeRandomAccess final : public RandomAccess {
 public:
  NativeRandomAccess(Fd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
  [[nodiscard]] std::uint64_t size() const noexcept override { return size_; }
  [[nodiscard]] IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> into) const override {
    std::size_t got = 0;
    while (got < into.size()) {
      const ssize_t n = ::pread(fd_.get(), into.data() + got, into.size() - got, static_cast<off_t>(offset + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IoError::from_errno(errno));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }

 private:
  Fd fd_;
  std::uint64_t size_;
};

}  // namespace

Pending<IoResult<std::unique_ptr<RandomAccess>>> Native::open_random(const Entry& entry) const {
  using R = IoResult<std::unique_ptr<RandomAccess>>;
  IoResult<Opened> opened = open_to_read(path(entry));
  if (!opened) {
    if (opened.error().kind() == IoError::Kind::NotFound) return R(std::unique_ptr<RandomAccess>());
    return R(std::unexpect, std::move(opened.error()));
  }
  return R(std::make_unique<NativeRandomAccess>(std::move(opened->fd), opened->size));
}

Pending<IoResult<bool>> Native::stream(const Entry& entry, Sink sink) const {
  return found(stream_file(path(entry), sink));
}

Pending<IoResult<bool>> Native::stream(const Entry& entry, Sink sink, const ReadLimit& limit) const {
  return found(stream_file(path(entry), sink, &limit));
}

Pending<bool> Native::exists(const Entry& entry) const {
  struct stat st {};
  return ::stat(path(entry).c_str(), &st) == 0;
}

Pending<IoResult<void>> Native::write(const Entry& entry, ByteView bytes, const Attributes* like) {
  if (IoResult<void> made = make_parents(entry); !made) {
    return IoResult<void>(std::unexpect, std::move(made.error()));
  }
  return write_atomically(*this, entry, bytes, like);
}

Pending<std::vector<std::string>> Native::list(const Entry& dir) const {
  std::vector<std::string> names_found;
  DIR* handle = ::opendir(path(dir).c_str());
  if (handle == nullptr) {
    return names_found;
  }
  while (true) {
    errno = 0;
    const dirent* item = ::readdir(handle);
    if (item == nullptr) {
      if (errno != 0) {
        names_found.clear();  // no partial listing
      }
      break;
    }
    std::string_view file(item->d_name);
    if (file == "." || file == "..") {
      continue;
    }
    names_found.push_back(lossy_utf8(file));
  }
  ::closedir(handle);
  return names_found;
}

Pending<IoResult<void>> Native::remove(const Entry& entry) const {
  using Result = IoResult<void>;
  std::string p = path(entry);
  struct stat st {};
  const bool directory = ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  const int status = directory ? ::rmdir(p.c_str()) : ::unlink(p.c_str());
  if (status != 0) {
    return Result(std::unexpect, last_error());
  }
  return Result();
}

IoResult<Standing> Native::standing(const Entry& entry) const {
  struct stat st {};
  if (::lstat(path(entry).c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return Standing{};
    }
    return std::unexpected(last_error());
  }
  Standing found;
  if (S_ISLNK(st.st_mode)) {
    found.kind = Standing::Kind::Link;
  } else if (S_ISREG(st.st_mode)) {
    found.kind = Standing::Kind::File;
    found.links = static_cast<std::uint64_t>(st.st_nlink);
    found.size = static_cast<std::uint64_t>(st.st_size);
  } else if (S_ISDIR(st.st_mode)) {
    found.kind = Standing::Kind::Directory;
  } else {
    found.kind = Standing::Kind::Other;
  }
  return found;
}

IoResult<std::optional<Attributes>> Native::attributes(const Entry& entry) const {
  struct stat st {};
  if (::stat(path(entry).c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return std::optional<Attributes>();
    }
    return std::unexpected(last_error());
  }
  return Attributes{static_cast<std::uint32_t>(st.st_mode & 0777), static_cast<std::uint32_t>(st.st_uid),
                    static_cast<std::uint32_t>(st.st_gid)};
}

IoResult<Entry> Native::resolve(const Entry& entry) const {
  const std::string target = path(entry);
  if (!path::file_name(target)) {
    return std::unexpected(IoError::invalid_input(fmt::format("{} names no file to write", lossy_utf8(target))));
  }
  // The common case, with no link below the root, needs no resolving (and
  // so no absolute path, which a working directory deeper than PATH_MAX
  // cannot give): the entry is inside the container by construction.
  bool linked = false;
  for (std::size_t at = 0; !entry.empty() && at <= entry.text().size() && !linked;) {
    std::size_t slash = entry.text().find('/', at);
    if (slash == std::string::npos) slash = entry.text().size();
    const std::string_view part = std::string_view(entry.text()).substr(at, slash - at);
    if (part == "..") {
      linked = true;  // resolved the long way, like a link
      break;
    }
    struct stat st {};
    if (::lstat(path(Entry(entry.text().substr(0, slash))).c_str(), &st) != 0) {
      break;  // what is missing is made inside, as it stands
    }
    linked = S_ISLNK(st.st_mode);
    at = slash + 1;
  }
  if (!linked) {
    return entry;
  }

  // A container may come from someone else: a link inside it must not carry
  // a write out of it. The parent directory exists now, so a linked "revs"
  // is caught even before its file does; an existing target is resolved too.
  IoResult<std::string> root = real_path(root_);
  if (!root) {
    return std::unexpected(std::move(root.error()));
  }
  std::optional<std::string_view> up = path::parent(target);
  std::string dir = up && !up->empty() ? std::string(*up) : std::string(".");
  IoResult<std::string> real_dir = real_path(dir);
  if (!real_dir) {
    return std::unexpected(std::move(real_dir.error()));
  }
  const auto outside = [&] {
    return std::unexpected(IoError::invalid_input(fmt::format("{} leads outside the container", names(entry))));
  };
  if (!lies_within(*real_dir, *root)) {
    return outside();
  }
  // A target that cannot be resolved (missing, a dangling or looping link)
  // is replaced as it stands, inside the directory just checked.
  IoResult<std::string> real_target = real_path(target);
  if (!real_target) {
    return entry;
  }
  if (!lies_within(*real_target, *root)) {
    return outside();
  }
  std::string_view inside = std::string_view(*real_target).substr(root->size());
  while (inside.starts_with('/')) inside.remove_prefix(1);
  if (inside.empty()) {
    return std::unexpected(IoError::invalid_input(fmt::format("{} names no file to write", lossy_utf8(*real_target))));
  }
  return Entry(std::string(inside));
}

IoResult<void> Native::make_parents(const Entry& entry) const {
  IoResult<std::string> held = holding(entry);
  if (!held) {
    return std::unexpected(std::move(held.error()));
  }
  return {};
}

IoResult<Native::File> Native::create(const Entry& entry, const Attributes* like) const {
  // Never through a link, never over anything: a name that is taken is
  // EEXIST, and what was there is untouched.
  Fd fd(::open(path(entry).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.open()) {
    return std::unexpected(last_error());
  }
  if (like != nullptr) {
    // The owner first: a change of owner may clear permission bits.
    if (::geteuid() == 0 && ::fchown(fd.get(), static_cast<uid_t>(like->uid), static_cast<gid_t>(like->gid)) != 0) {
      IoError error = last_error();
      (void)::unlink(path(entry).c_str());
      return std::unexpected(std::move(error));
    }
    if (::fchmod(fd.get(), static_cast<mode_t>(like->mode & 0777)) != 0) {
      IoError error = last_error();
      (void)::unlink(path(entry).c_str());
      return std::unexpected(std::move(error));
    }
  }
  return fd;
}

IoResult<void> Native::append(File& file, ByteView bytes) const { return write_all(file.get(), bytes); }

IoResult<void> Native::sync(File& file) const {
  if (::fsync(file.get()) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

IoResult<void> Native::close(File&& file) const {
  File closing = std::move(file);
  return closing.close();
}

IoResult<void> Native::rename(const Entry& from, const Entry& to) const {
  if (::rename(path(from).c_str(), path(to).c_str()) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

IoResult<void> Native::sync_dir(const Entry& dir) const {
  std::string p = path(dir);
  if (p.empty()) {
    p = ".";
  }
  Fd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.open()) {
    return std::unexpected(last_error());
  }
  if (::fsync(fd.get()) != 0) {
    return std::unexpected(last_error());
  }
  return fd.close();
}

Native::RunLock Native::lock_run() const {
  // A directory that cannot be opened is left to the reads that follow,
  // which report what is wrong with it in their own words.
  std::string p = path(Entry());
  Fd fd(::open(p.empty() ? "." : p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.open()) {
    return {};
  }
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) {
      continue;
    }
    return RunLock(Fd(), errno == EWOULDBLOCK ? RunLockState::Busy : RunLockState::Unavailable);
  }
  return RunLock(std::move(fd), RunLockState::Held);
}

IoResult<Native::Watched> Native::watch(const Entry& entry) const {
  Fd fd(::open(path(entry).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.open()) {
    return std::unexpected(last_error());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(last_error());
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(not_a_regular_file());
  }
  return Watched{std::move(fd), st.st_dev, st.st_ino};
}

bool Native::named_by(const Watched& watched, const Entry& entry) const {
  struct stat st {};
  return ::stat(path(entry).c_str(), &st) == 0 && st.st_dev == watched.device && st.st_ino == watched.inode;
}

IoResult<std::uint64_t> Native::size(const Watched& watched) const {
  struct stat st {};
  if (::fstat(watched.fd.get(), &st) != 0) {
    return std::unexpected(last_error());
  }
  return static_cast<std::uint64_t>(st.st_size);
}

IoResult<void> Native::link(const Watched& watched, const Entry& entry) const {
  const std::string self = fmt::format("/proc/self/fd/{}", watched.fd.get());
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path(entry).c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

}  // namespace loomstave_store
