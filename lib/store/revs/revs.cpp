#include "store/revs/revs.hpp"

#include <fmt/format.h>
#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "doc/hash.hpp"
#include "store/parallel/ordered.hpp"
#include "store/revs/packer.hpp"

namespace loomstave_store::revs {

using loomstave_doc::ByteView;
using loomstave_doc::Bytes;

namespace {

constexpr std::string_view kBadHeader = "invalid gzip header";
constexpr std::string_view kCorrupt = "corrupt deflate stream";

// Header flag bits.
constexpr std::uint8_t kFhcrc = 0x02;
constexpr std::uint8_t kFextra = 0x04;
constexpr std::uint8_t kFname = 0x08;
constexpr std::uint8_t kFcomment = 0x10;
// The top three flag bits. Bit 0x01 lies outside this mask and adds no field to the header, so a
// file with it set is accepted.
constexpr std::uint8_t kReserved = 0xe0;

// DEFLATE cannot expand more than about 1032 to 1, so a member's content is at
// most this many bytes per compressed byte: a bound on the first buffer, so a
// small file cannot make us allocate what its length field claims.
constexpr std::size_t kMaxRatio = 1032;

IoError bad_header() { return IoError::invalid_data(std::string(kBadHeader)); }
IoError corrupt() { return IoError::invalid_data(std::string(kCorrupt)); }

// Built byte by byte, so neither host byte order nor alignment matters: 01 02 00 00 gives 0x0201,
// or 513.
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Offset of the DEFLATE data after the header of the member at the start of
// `gz`. A file too short for the fixed ten bytes, a wrong magic or method, or
// reserved flag bits set is a bad header; optional fields cut short are a cut
// stream.
IoResult<std::size_t> header_end(ByteView gz) {
  // The size test comes first, since the indexing after it relies on ten bytes being there.
  if (gz.size() < 10 || gz[0] != 0x1f || gz[1] != 0x8b || gz[2] != 8 || (gz[3] & kReserved) != 0) {
    return std::unexpected(bad_header());
  }
  const std::uint8_t flags = gz[3];
  std::size_t pos = 10;
  if ((flags & kFextra) != 0) {
    // pos never passes gz.size(), so this subtraction cannot wrap; adding to pos and comparing
    // afterwards would need its own check.
    if (gz.size() - pos < 2) {
      return std::unexpected(corrupt());
    }
    // A length of 04 00 is 4, which takes pos from 10 to 12 and then to 16.
    const std::size_t xlen = static_cast<std::size_t>(gz[pos]) | static_cast<std::size_t>(gz[pos + 1]) << 8;
    pos += 2;
    if (gz.size() - pos < xlen) {
      return std::unexpected(corrupt());
    }
    pos += xlen;
  }
  // The name precedes the comment in a gzip header, so the order of this list matters. Each field
  // runs through its zero byte: "a" and its terminator move pos by 2.
  for (const std::uint8_t field : {kFname, kFcomment}) {
    if ((flags & field) == 0) {
      continue;
    }
    const auto* begin = gz.data() + pos;
    const auto* nul = static_cast<const std::uint8_t*>(std::memchr(begin, 0, gz.size() - pos));
    if (nul == nullptr) {
      return std::unexpected(corrupt());
    }
    pos += static_cast<std::size_t>(nul - begin) + 1;
  }
  if ((flags & kFhcrc) != 0) {
    if (gz.size() - pos < 2) {
      return std::unexpected(corrupt());
    }
    // The header checksum is the low 16 bits of a CRC-32 over everything before it, so it can only
    // be checked once pos has passed the other optional fields.
    const std::uint32_t crc = libdeflate_crc32(0, gz.data(), pos);
    const std::uint32_t stored = static_cast<std::uint32_t>(gz[pos]) | static_cast<std::uint32_t>(gz[pos + 1]) << 8;
    if ((crc & 0xffffu) != stored) {
      return std::unexpected(bad_header());
    }
    pos += 2;
  }
  return pos;
}

struct Display {
  std::string operator()(const Absent& f) const { return fmt::format("rev {} was never written to {}", f.rev, f.name); }
  std::string operator()(const Unread& f) const {
    return fmt::format("rev {}'s copy could not be read: {}", f.rev, f.error.display());
  }
  std::string operator()(const Undecodable& f) const {
    return fmt::format("rev {}'s copy is not a document this build reads: {}", f.rev, f.error.display());
  }
  std::string operator()(const Mismatched& f) const {
    return fmt::format("rev {}'s copy holds bytes that hash to {}, not {}", f.rev, f.found.display(),
                       f.expected.display());
  }
  std::string operator()(const Placement& f) const { return f.fault.display(); }
  std::string operator()(const Trailing& f) const {
    return fmt::format("rev {}'s copy has {} bytes after its gzip stream", f.rev, f.bytes);
  }
  std::string operator()(const Members& f) const {
    return fmt::format(
        "rev {}'s copy holds more than one gzip member ({} bytes follow the first); a rev file is one member", f.rev,
        f.bytes);
  }
};

// The rev's stored bytes, or the fault of their absence or unreadability
// (a file beyond the limit included).
std::expected<Bytes, RevFault> fetch(Backing& backing, Rev rev, const ReadLimit& limit) {
  auto got = backing.get(rev, limit);
  if (!got) {
    return std::unexpected(RevFault{Unread{rev, std::move(got.error())}});
  }
  // Reached only after the error test above, because got-> on a failed result is undefined.
  if (!got->has_value()) {
    return std::unexpected(RevFault{Absent{rev, backing.names(rev)}});
  }
  return std::move(**got);
}

}  // namespace

std::string RevFault::display() const { return std::visit(Display{}, v); }

std::string_view RevFault::kind() const noexcept {
  if (const auto* placement = std::get_if<Placement>(&v)) return placement->fault.kind();
  static constexpr std::array<std::string_view, 7> kWords{"absent",    "unread",         "undecodable",    "mismatched",
                                                          "placement", "trailing_bytes", "several_members"};
  return kWords[v.index()];
}

std::string entry(Rev rev) { return layout::gzip_rev(rev); }

std::string too_large(std::size_t limit) {
  constexpr std::array<std::pair<std::size_t, std::string_view>, 3> units = {
      {{std::size_t{1} << 30, "GiB"}, {std::size_t{1} << 20, "MiB"}, {std::size_t{1} << 10, "KiB"}}};
  // Largest unit first, so 1 << 30 reads "1 GiB" and not "1024 MiB", while 1536 KiB stays in KiB.
  // The limit >= size test keeps 0, which divides evenly, from reading "0 GiB".
  for (const auto& [size, unit] : units) {
    if (limit >= size && limit % size == 0) {
      return fmt::format("the decompressed document would exceed the {} {} limit", limit / size, unit);
    }
  }
  return fmt::format("the decompressed document would exceed the {} byte limit", limit);
}

IoResult<Bytes> pack(ByteView bytes) { return Packer().pack(bytes); }

void Inflater::Free::operator()(libdeflate_decompressor* d) const noexcept { libdeflate_free_decompressor(d); }

// The allocation may yield null; inflate checks for that and reports it.
Inflater::Inflater(std::size_t limit) : decompressor_(libdeflate_alloc_decompressor()), limit_(limit) {}

// The plain members are reset by hand. With holder_ left behind, the moved-from destructor would
// tell the budget that the buffer is gone while the new owner still uses it.
Inflater::Inflater(Inflater&& other) noexcept
    : decompressor_(std::move(other.decompressor_)),
      out_(std::move(other.out_)),
      capacity_(std::exchange(other.capacity_, 0)),
      limit_(other.limit_),
      holder_(std::exchange(other.holder_, nullptr)) {}

Inflater& Inflater::operator=(Inflater&& other) noexcept {
  // The buffer held so far is released while holder_ still names its own budget holder; moving
  // onto itself would otherwise drop the content.
  if (this != &other) {
    (void)resize(0);
    decompressor_ = std::move(other.decompressor_);
    out_ = std::move(other.out_);
    capacity_ = std::exchange(other.capacity_, 0);
    limit_ = other.limit_;
    holder_ = std::exchange(other.holder_, nullptr);
  }
  return *this;
}

Inflater::~Inflater() {
  // The budget hears of the buffer going.
  (void)resize(0);
}

// After a refusal the decoder has no buffer and a capacity of 0, so a later inflate starts by
// asking again.
bool Inflater::resize(std::size_t size) {
  // The old buffer goes before the budget hears that it went, and the
  // budget is asked before the new one is taken.
  out_.reset();
  capacity_ = 0;
  if (holder_ != nullptr) {
    (void)holder_->hold(0);
    if (size > 0 && !holder_->hold(size)) {
      return false;
    }
  }
  if (size > 0) {
    out_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    capacity_ = size;
  }
  return true;
}

// The release comes before the switch so that the old holder, not the new one, is told of it.
void Inflater::share(parallel::Budget::Holder* holder) {
  (void)resize(0);
  holder_ = holder;
}

void Inflater::trim() {
  if (holder_ != nullptr && capacity_ > holder_->keep()) {
    (void)resize(0);
  }
}

IoResult<ByteView> Inflater::inflate(ByteView gz) {
  after_ = 0;
  auto start = header_end(gz);
  if (!start) {
    return std::unexpected(std::move(start.error()));
  }
  if (!decompressor_) {
    return std::unexpected(IoError::out_of_memory());
  }
  const ByteView deflate = gz.subspan(*start);

  // First guess: the length field of the file's last four bytes, kept within
  // what the compressed size allows and the limit.
  std::size_t guess = gz.size() - *start >= 8 ? le32(gz.data() + gz.size() - 4) : 0;
  guess = std::min({guess, deflate.size() * kMaxRatio + 64, limit_});
  guess = std::max<std::size_t>(guess, 1);
  // With room to spare, so that the somewhat larger document that comes next
  // (the revs of a history grow) fits without a new buffer, every page of
  // which would be faulted in again.
  if (capacity_ < guess && !resize(std::min(limit_, guess + guess / 8))) {
    return std::unexpected(IoError::other(std::string(kStopped)));
  }

  std::size_t in_used = 0;
  std::size_t out_used = 0;
  for (;;) {
    // Never offer more room than the limit, even when an earlier, larger
    // limit left a bigger buffer.
    const std::size_t room = std::min(capacity_, limit_);
    const auto result = libdeflate_deflate_decompress_ex(decompressor_.get(), deflate.data(), deflate.size(),
                                                         out_.get(), room, &in_used, &out_used);
    if (result == LIBDEFLATE_SUCCESS) {
      break;
    }
    if (result != LIBDEFLATE_INSUFFICIENT_SPACE) {
      return std::unexpected(corrupt());
    }
    if (room >= limit_) {
      return std::unexpected(IoError::invalid_data(too_large(limit_)));
    }
    const std::size_t grown = std::min(std::max(capacity_ * 2, capacity_ + 4096), limit_);
    if (!resize(grown)) {
      return std::unexpected(IoError::other(std::string(kStopped)));
    }
  }

  const std::size_t trailer = in_used;
  if (deflate.size() - trailer < 8) {
    return std::unexpected(corrupt());
  }
  const std::uint32_t crc = le32(deflate.data() + trailer);
  const std::uint32_t isize = le32(deflate.data() + trailer + 4);
  if (libdeflate_crc32(0, out_.get(), out_used) != crc || static_cast<std::uint32_t>(out_used) != isize) {
    return std::unexpected(corrupt());
  }
  after_ = deflate.size() - trailer - 8;
  return ByteView(out_.get(), out_used);
}

IoResult<Bytes> unpack(ByteView gz) {
  Inflater inflater;
  auto content = inflater.inflate(gz);
  if (!content) {
    return std::unexpected(std::move(content.error()));
  }
  // Copied out because the view dies with the local inflater.
  return Bytes(content->begin(), content->end());
}

std::expected<loomstave_doc::Document, RevFault> read(Backing& backing, Rev rev) {
  Inflater inflater;
  return read(backing, rev, inflater);
}

std::expected<loomstave_doc::Document, RevFault> read(Backing& backing, Rev rev, Inflater& inflater) {
  if (rev == 0) {
    return loomstave_doc::Document::empty();
  }
  const std::size_t bound = inflater.limit();
  auto stored = fetch(backing, rev, ReadLimit{max_stored(bound), IoError::invalid_data(too_large(bound))});
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  return decode(rev, *stored, inflater);
}

std::expected<loomstave_doc::Document, RevFault> decode(Rev rev, ByteView stored, Inflater& inflater) {
  if (rev == 0) {
    return loomstave_doc::Document::empty();
  }
  auto content = inflater.inflate(stored);
  if (!content) {
    return std::unexpected(RevFault{Unread{rev, std::move(content.error())}});
  }
  if (const std::size_t after = inflater.after(); after > 0) {
    const ByteView rest = stored.last(after);
    if (rest.size() >= 2 && rest[0] == 0x1f && rest[1] == 0x8b) {
      return std::unexpected(RevFault{Members{rev, after}});
    }
    return std::unexpected(RevFault{Trailing{rev, after}});
  }
  const std::string_view json(reinterpret_cast<const char*>(content->data()), content->size());
  auto document = loomstave_doc::read_document(json);
  if (!document) {
    return std::unexpected(RevFault{Undecodable{rev, std::move(document.error())}});
  }
  document->set_rev(rev);
  return std::move(*document);
}

std::expected<Digest, RevFault> stamp(Backing& backing, Rev rev) {
  if (rev == 0) {
    return Digest::of(ByteView{});
  }
  loomstave_doc::Blake3 hasher;
  auto streamed = backing.stream(rev, [&](ByteView block) { hasher.update(block); });
  if (!streamed) {
    return std::unexpected(RevFault{Unread{rev, std::move(streamed.error())}});
  }
  // Without this test a missing file would get the hash of zero bytes, the same stamp as rev 0.
  if (!*streamed) {
    return std::unexpected(RevFault{Absent{rev, backing.names(rev)}});
  }
  return Digest{hasher.finalize()};
}

namespace {

constexpr std::size_t kStampBlock = std::size_t{1} << 20;

// The one-stream stamp of a file read from the start until it ends.
std::expected<Stamp, IoError> stamp_whole(const RandomAccess& file, const std::function<bool()>& stop) {
  const auto block =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(file.size() + 1, std::size_t{16} << 10, kStampBlock));
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(block);
  loomstave_doc::Blake3 hasher;
  Stamp stamp;
  for (;;) {
    auto got = file.read_at(stamp.bytes, std::span<std::uint8_t>(buffer.get(), block));
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) break;
    hasher.update(ByteView(buffer.get(), *got));
    stamp.bytes += *got;
    if (stop && stop()) break;
  }
  stamp.digest = Digest{hasher.finalize()};
  return stamp;
}

// The stamp of a large file, its subtrees hashed on up to `threads` threads.
std::expected<Stamp, IoError> stamp_pieces(const RandomAccess& file, std::size_t threads,
                                           const std::function<bool()>& stop) {
  const auto tree = loomstave_doc::Blake3Tree::plan(file.size(), threads * 4);
  const auto pieces = tree.pieces();
  std::vector<loomstave_doc::ChainingValue> values(pieces.size());
  std::optional<IoError> failed;
  std::atomic<bool> stopping{false};
  std::atomic<bool> shrank{false};
  const auto hash_piece = [&](std::size_t i) -> std::optional<IoError> {
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kStampBlock);
    auto hasher = tree.hasher(i);
    std::uint64_t at = pieces[i].offset;
    while (hasher.remaining() > 0) {
      if (stopping.load(std::memory_order_relaxed) || shrank.load(std::memory_order_relaxed)) return std::nullopt;
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(hasher.remaining(), kStampBlock));
      auto got = file.read_at(at, std::span<std::uint8_t>(buffer.get(), want));
      if (!got) return std::move(got.error());
      // The file ended early: it shrank since it was opened, and the plan
      // no longer fits it.
      if (*got == 0) {
        shrank = true;
        return std::nullopt;
      }
      hasher.update(ByteView(buffer.get(), *got));
      at += *got;
    }
    if (hasher.remaining() == 0) values[i] = hasher.value();
    return std::nullopt;
  };
  const parallel::Ran ran = parallel::ordered(
      pieces.size(), threads, threads * 2, [&](std::size_t i) { return hash_piece(i); },
      [&](std::size_t, std::optional<IoError>&& error) {
        if (stop && stop()) stopping = true;
        if (error) failed = std::move(error);
        return !failed && !stopping && !shrank;
      });
  if (failed) return std::unexpected(std::move(*failed));
  // A file that shrank is stamped as it now stands, from its start.
  if (shrank) return stamp_whole(file, stop);
  Stamp stamp{Digest{tree.combine(values)}, file.size()};
  if (stopping) return stamp;  // dropped by the caller
  // A piece that could not have its memory on a thread is hashed here, and
  // every piece after it.
  if (ran.starved) {
    for (std::size_t i = *ran.starved; i < pieces.size(); ++i) {
      if (auto error = hash_piece(i)) return std::unexpected(std::move(*error));
      if (shrank) return stamp_whole(file, stop);
    }
    stamp.digest = Digest{tree.combine(values)};
  }
  return stamp;
}

// One large file fanned out over the threads at a time: two at once would
// each have half the cores and finish no sooner.
std::mutex& wide_stamp_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The file from its start to its end in `into`, when it holds at most
// `most` bytes; nothing when it holds more (it may have grown since it was
// opened). The buffer grows as the file turns out to need, never shrinks.
IoResult<std::optional<ByteView>> read_whole(const RandomAccess& file, std::uint64_t most, Bytes& into) {
  // One byte more than the file's size, so that its end is seen in one read.
  const std::uint64_t first = std::min(file.size(), most) + 1;
  // With room to spare, as the decoder's buffer.
  if (into.size() < first) into.resize(static_cast<std::size_t>(std::min(first + first / 8, most + 1)));
  std::size_t done = 0;
  for (;;) {
    if (done == into.size()) {
      if (done > most) return std::optional<ByteView>();
      into.resize(static_cast<std::size_t>(std::min<std::uint64_t>(std::uint64_t{done} * 2, most + 1)));
    }
    auto got = file.read_at(done, std::span<std::uint8_t>(into.data() + done, into.size() - done));
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) break;
    done += *got;
  }
  if (done > most) return std::optional<ByteView>();
  return std::optional<ByteView>(ByteView(into.data(), done));
}

}  // namespace

std::expected<Examined, RevFault> examine(Backing& backing, Rev rev, std::size_t threads, std::uint64_t most,
                                          Bytes& into, const std::function<bool()>& stop) {
  if (rev == 0) return Examined{Stamp{Digest::of(ByteView{}), 0}, ByteView{}};
  auto opened = backing.open(rev);
  if (!opened) return std::unexpected(RevFault{Unread{rev, std::move(opened.error())}});
  if (!*opened) return std::unexpected(RevFault{Absent{rev, backing.names(rev)}});
  const RandomAccess& file = **opened;
  const bool wide = threads > 1 && file.size() >= kWideStamp;
  if (!wide && file.size() <= most) {
    auto whole = read_whole(file, most, into);
    if (!whole) return std::unexpected(RevFault{Unread{rev, std::move(whole.error())}});
    if (*whole) return Examined{Stamp{Digest::of(**whole), (*whole)->size()}, *whole};
    // It grew past what may be held since it was opened: hashed as it
    // streams, from its start.
  }
  std::expected<Stamp, IoError> stamp;
  if (wide) {
    std::lock_guard lock(wide_stamp_mutex());
    stamp = stamp_pieces(file, threads, stop);
  } else {
    stamp = stamp_whole(file, stop);
  }
  if (!stamp) return std::unexpected(RevFault{Unread{rev, std::move(stamp.error())}});
  return Examined{*stamp, std::nullopt};
}

// The stamp covers the compressed bytes, so the same JSON packed by another encoder can count as a
// mismatch.
std::expected<void, RevFault> witnessed(Backing& backing, Rev rev, const Digest& expected) {
  auto found = stamp(backing, rev);
  if (!found) {
    return std::unexpected(std::move(found.error()));
  }
  if (*found != expected) {
    return std::unexpected(RevFault{Mismatched{rev, *found, expected}});
  }
  return {};
}

// The document is taken by value: on failure, whatever was already attached is dropped with it and
// the caller gets only the fault.
std::expected<loomstave_doc::Document, RevFault> attached(loomstave_doc::Document document,
                                                          const AssetSource& artwork) {
  auto done = document.attach_assets([&](const assets::AssetHash& hash) { return hydrate(artwork, hash); });
  if (!done) {
    return std::unexpected(RevFault{Placement{std::move(done.error())}});
  }
  return document;
}

}  // namespace loomstave_store::revs
