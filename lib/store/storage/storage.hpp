// The entry vocabulary of a container and the storage interface every
// container file is read, written, listed and removed through.
#pragma once

#include <algorithm>
#include <compare>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "doc/bytes.hpp"
#include "store/storage/io_error.hpp"

namespace loomstave_store {

using loomstave_doc::Bytes;
using loomstave_doc::ByteView;

// The display name of a container: one trimmed UTF-8 text.
class Name {
 public:
  // Accepts the text, trimmed of Unicode white space at both ends, when it is
  // non-empty, does not begin with "." and reads as exactly one path
  // component ("x/" is kept as "x/"); otherwise nothing.
  static std::optional<Name> make(std::string_view text);
  // A name taken as it is, for a backend whose own text does not pass make
  // (the directory backend falls back to its whole root path).
  static Name unchecked(std::string text) { return Name(std::move(text)); }

  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  [[nodiscard]] const std::string& display() const noexcept { return text_; }
  friend bool operator==(const Name&, const Name&) = default;

 private:
  explicit Name(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The relative, "/"-joined name of one entry inside a container; the empty
// entry is the container root. Entries order as byte strings.
class Entry {
 public:
  Entry() = default;
  Entry(std::string text) : text_(std::move(text)) {}  // NOLINT: implicit on purpose
  Entry(const char* text) : text_(text) {}             // NOLINT: implicit on purpose
  explicit Entry(std::string_view text) : text_(text) {}

  // dir, "/", name, with no validation or collapsing of separators.
  static Entry under(std::string_view dir, std::string_view name);

  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  [[nodiscard]] const std::string& display() const noexcept { return text_; }
  [[nodiscard]] bool empty() const noexcept { return text_.empty(); }

  friend bool operator==(const Entry&, const Entry&) = default;
  friend std::strong_ordering operator<=>(const Entry& a, const Entry& b) noexcept {
    // std::string compares by char_traits<char>, which orders as unsigned bytes.
    return a.text_.compare(b.text_) <=> 0;
  }

 private:
  std::string text_;
};

// A text reference to a stored document; displayed as the text itself.
class DocumentRef {
 public:
  explicit DocumentRef(std::string text) : text_(std::move(text)) {}
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  [[nodiscard]] const std::string& display() const noexcept { return text_; }
  friend bool operator==(const DocumentRef&, const DocumentRef&) = default;

 private:
  std::string text_;
};

// A storage operation that may complete later than the call: either a value
// that is ready, or a step that is polled and yields the value once it has
// completed. Each operation is meant to be polled until it yields, once;
// after yielding, polling again yields nothing.
template <class T>
class Pending {
 public:
  using Output = T;
  using Step = std::move_only_function<std::optional<T>()>;

  // A ready operation.
  Pending(T value) : state_(std::in_place_index<0>, std::in_place, std::move(value)) {}  // NOLINT: implicit
  static Pending ready(T value) { return Pending(std::move(value)); }
  // An operation that completes when `step` yields a value.
  static Pending later(Step step) { return Pending(std::move(step), 0); }

  // Runs the operation one step further; its value once it has completed.
  std::optional<T> poll() {
    if (state_.index() == 0) {
      std::optional<T> value = std::move(std::get<0>(state_));
      std::get<0>(state_).reset();
      return value;
    }
    Step& step = std::get<1>(state_);
    if (!step) {
      return std::nullopt;
    }
    std::optional<T> value = step();
    if (value) {
      step = nullptr;
    }
    return value;
  }

 private:
  Pending(Step step, int) : state_(std::in_place_index<1>, std::move(step)) {}
  std::variant<std::optional<T>, Step> state_;
};

namespace detail {
template <class T>
struct IsExpected : std::false_type {};
template <class V, class E>
struct IsExpected<std::expected<V, E>> : std::true_type {};
}  // namespace detail

// Polls the operation once and returns its result. An operation that has not
// completed after that one poll is not waited for: it gives the would-block
// error "this storage is read as if it were ready, and it was not",
// converted into the error type.
//
// For an operation yielding std::expected<V, E0> the result is
// std::expected<V, E> with E = E0 unless another error type (constructible
// from IoError and from E0) is named: ready_now<ContainerError>(op). For an
// operation yielding a plain value T the result is std::expected<T, E>, E
// defaulting to IoError.
template <class E = void, class T>
auto ready_now(Pending<T> operation) {
  if constexpr (detail::IsExpected<T>::value) {
    using V = typename T::value_type;
    using E0 = typename T::error_type;
    using Err = std::conditional_t<std::is_void_v<E>, E0, E>;
    using R = std::expected<V, Err>;
    std::optional<T> done = operation.poll();
    if (!done) {
      return R(std::unexpect, Err(IoError::would_block()));
    }
    if constexpr (std::is_same_v<Err, E0>) {
      return R(std::move(*done));
    } else {
      if (!done->has_value()) {
        return R(std::unexpect, Err(std::move(done->error())));
      }
      if constexpr (std::is_void_v<V>) {
        return R();
      } else {
        return R(std::move(**done));
      }
    }
  } else {
    using Err = std::conditional_t<std::is_void_v<E>, IoError, E>;
    using R = std::expected<T, Err>;
    std::optional<T> done = operation.poll();
    if (!done) {
      return R(std::unexpect, Err(IoError::would_block()));
    }
    return R(std::move(*done));
  }
}

// Shown an entry's bytes a block at a time, in order, by `stream`. A block
// is valid only during the call.
using Sink = std::function<void(ByteView)>;
// Shown the bytes read so far after each piece of a whole read.
using Landed = std::function<void(ByteView)>;

// Where a read in pieces puts what it reads: `room()` gives the buffer for
// the next read (never empty), and `landed(n)` says how many bytes went into
// it and returns whether to go on; the end of the entry, or a false, ends
// the read.
struct Into {
  std::function<std::span<std::uint8_t>()> room;
  std::function<bool(std::size_t)> landed;
};

// A bound on the size of an entry read whole: an entry of more than `most`
// bytes is refused with `beyond` (the caller's own error, so that the refusal
// says what the bound is for).
struct ReadLimit {
  std::uint64_t most;
  IoError beyond;
};

// What stands at an entry's own name, a link not followed.
struct Standing {
  enum class Kind { Nothing, File, Link, Directory, Other };
  Kind kind = Kind::Nothing;
  std::uint64_t links = 0;  // a file's hard links
  std::uint64_t size = 0;   // a file's size
  friend bool operator==(const Standing&, const Standing&) = default;
};

// The permission bits and owner of a file, which a file written in its
// place or for it takes over.
// A file held open for reads at any offset, from any thread at once (LevelDB's
// RandomAccessFile): a large file is read in pieces on several threads, each
// piece where it lies, with no seek shared between them.
class RandomAccess {
 public:
  RandomAccess() = default;
  RandomAccess(const RandomAccess&) = delete;
  RandomAccess& operator=(const RandomAccess&) = delete;
  virtual ~RandomAccess() = default;

  // The file's size when it was opened.
  [[nodiscard]] virtual std::uint64_t size() const noexcept = 0;
  // Reads into `into` from `offset`: all of it unless the file ends first
  // (then the bytes up to its end; none at or past it).
  [[nodiscard]] virtual IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> into) const = 0;
};

// Bytes in hand read at any offset: a held entry, or a file read whole by a
// backend that has no better way.
class BytesAccess final : public RandomAccess {
 public:
  explicit BytesAccess(Bytes bytes) : bytes_(std::move(bytes)) {}
  [[nodiscard]] std::uint64_t size() const noexcept override { return bytes_.size(); }
  [[nodiscard]] IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> into) const override {
    if (offset >= bytes_.size()) return std::size_t{0};
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), bytes_.size() - offset));
    std::copy_n(bytes_.data() + offset, n, into.data());
    return n;
  }

 private:
  Bytes bytes_;
};

struct Attributes {
  std::uint32_t mode = 0;  // the permission bits alone (mask 0777)
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  friend bool operator==(const Attributes&, const Attributes&) = default;
};

// Whether the run-wide advisory lock of a container was had.
enum class RunLockState {
  Held,         // this run holds it until its RunLock goes
  Busy,         // another run holds it
  Unavailable,  // the container cannot be locked so (no such directory, or a file system without locks)
};

// What the engines expect of a backend: everything they need from the
// outside world. `name` and `names` are immediate and cannot fail; the
// operations of the container vocabulary (read, exists, write, list,
// remove, and the bounded and streamed reads) are asynchronous in form and
// run through ready_now; the primitives below them complete at once.
//
// Reads: `read` gives an entry's whole content, nothing when it does not
// exist; with a ReadLimit it refuses a larger entry before holding it whole;
// with a Landed it shows the bytes read so far as it goes. `stream` shows a
// sink the content in blocks without holding it (with a ReadLimit, refusing a
// larger entry before a byte is shown); `stream_into` reads each
// piece into the caller's buffer; both yield false when the entry does not
// exist. `open_random` holds a file open for reads at any offset (nothing
// when it does not exist), with the same refusal of what is not a regular
// file. `exists` follows links and never fails. A backend keeps the sink
// (and the limit) until its operation completes; reads may be called from
// several threads at once.
//
// Writes: `write` replaces an entry atomically (storage/atomic.hpp, written
// once over the primitives), creating missing parents; with `like`, the new
// file takes those attributes. The primitives: `standing` says what stands
// at a name without following a link; `attributes` are an existing file's
// (nothing when there is none); `resolve` is the entry a write of `entry`
// replaces (the destination of a link at it, which must stay inside the
// container); `make_parents` creates missing parent folders; `create` makes
// a new file exclusively (never through a link, never over anything that
// stands there), `append`, `sync` and `close` write it and make it durable;
// `rename` replaces one name by another in one step and `sync_dir` makes the
// names of a folder durable. Only the calling thread of an engine writes.
//
// Guards of a run that rewrites the container (migrate): `lock_run` is an
// advisory lock no other such run can hold at once; `watch` holds a file
// open whatever later happens to its name, and `named_by`, `size` and `link`
// look at it and give it a further name.
template <class S>
concept Storage =
    requires(S& storage, const Entry& entry, ByteView bytes, const ReadLimit& limit, Sink sink, const Landed& landed,
             const Into& into, const Attributes* like, typename S::File& file, typename S::Watched& watched) {
      { storage.name() } -> std::same_as<Name>;
      { storage.names(entry) } -> std::same_as<std::string>;
      { storage.read(entry) } -> std::same_as<Pending<IoResult<std::optional<Bytes>>>>;
      { storage.read(entry, limit) } -> std::same_as<Pending<IoResult<std::optional<Bytes>>>>;
      { storage.read(entry, landed) } -> std::same_as<Pending<IoResult<std::optional<Bytes>>>>;
      { storage.stream(entry, std::move(sink)) } -> std::same_as<Pending<IoResult<bool>>>;
      { storage.stream(entry, std::move(sink), limit) } -> std::same_as<Pending<IoResult<bool>>>;
      { storage.stream_into(entry, into) } -> std::same_as<Pending<IoResult<bool>>>;
      { storage.open_random(entry) } -> std::same_as<Pending<IoResult<std::unique_ptr<RandomAccess>>>>;
      { storage.exists(entry) } -> std::same_as<Pending<bool>>;
      { storage.write(entry, bytes) } -> std::same_as<Pending<IoResult<void>>>;
      { storage.write(entry, bytes, like) } -> std::same_as<Pending<IoResult<void>>>;
      { storage.list(entry) } -> std::same_as<Pending<std::vector<std::string>>>;
      { storage.remove(entry) } -> std::same_as<Pending<IoResult<void>>>;

      { storage.standing(entry) } -> std::same_as<IoResult<Standing>>;
      { storage.attributes(entry) } -> std::same_as<IoResult<std::optional<Attributes>>>;
      { storage.resolve(entry) } -> std::same_as<IoResult<Entry>>;
      { storage.make_parents(entry) } -> std::same_as<IoResult<void>>;
      { storage.create(entry, like) } -> std::same_as<IoResult<typename S::File>>;
      { storage.append(file, bytes) } -> std::same_as<IoResult<void>>;
      { storage.sync(file) } -> std::same_as<IoResult<void>>;
      { storage.close(std::move(file)) } -> std::same_as<IoResult<void>>;
      { storage.rename(entry, entry) } -> std::same_as<IoResult<void>>;
      { storage.sync_dir(entry) } -> std::same_as<IoResult<void>>;

      { storage.lock_run() } -> std::same_as<typename S::RunLock>;
      { storage.watch(entry) } -> std::same_as<IoResult<typename S::Watched>>;
      { storage.named_by(watched, entry) } -> std::same_as<bool>;
      { storage.size(watched) } -> std::same_as<IoResult<std::uint64_t>>;
      { storage.link(watched, entry) } -> std::same_as<IoResult<void>>;
    };

}  // namespace loomstave_store
