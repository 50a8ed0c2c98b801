// Rev files: one gzip member per rev holding the document's JSON, reached
// through `Backing`. Naming, packing, reading a rev back as a document,
// stamping, witnessing a stamp against a row, and attaching artwork.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "doc/bytes.hpp"
#include "doc/document.hpp"
#include "doc/rev.hpp"
#include "json/reader.hpp"
#include "store/manifest/record.hpp"
#include "store/parallel/budget.hpp"
#include "store/revs/assets.hpp"
#include "store/storage/io_error.hpp"
#include "store/storage/layout.hpp"
#include "store/storage/storage.hpp"

struct libdeflate_decompressor;

namespace loomstave_store::revs {

using loomstave_doc::Rev;

// The interface to rev bytes (the container's Revs view).
class Backing {
 public:
  Backing() = default;
  Backing(const Backing&) = default;
  Backing& operator=(const Backing&) = default;
  virtual ~Backing() = default;

  // Stores a rev's bytes.
  virtual IoResult<void> put(Rev rev, loomstave_doc::ByteView bytes) = 0;
  // The stored bytes of the rev's file, or nothing when there is no such file.
  virtual IoResult<std::optional<loomstave_doc::Bytes>> get(Rev rev) = 0;
  // The same, unless the file holds more than limit.most bytes: then
  // limit.beyond, without the file being held whole.
  virtual IoResult<std::optional<loomstave_doc::Bytes>> get(Rev rev, const ReadLimit& limit) = 0;
  // Shows `sink` the bytes of the rev's file in order, a block at a time,
  // without holding them whole; false when there is no such file.
  virtual IoResult<bool> stream(Rev rev, const Sink& sink) = 0;
  // The rev's file held open for reads at any offset, or nothing when there
  // is no such file. By default the file is read whole (get) and read from
  // memory: a view that has its storage's own random access says so.
  virtual IoResult<std::unique_ptr<RandomAccess>> open(Rev rev) {
    auto got = get(rev);
    if (!got) return std::unexpected(std::move(got.error()));
    if (!*got) return std::unique_ptr<RandomAccess>();
    return std::unique_ptr<RandomAccess>(std::make_unique<BytesAccess>(std::move(**got)));
  }
  // Location text of the rev's file, for messages.
  [[nodiscard]] virtual std::string names(Rev rev) const = 0;
};

// "rev {} was never written to {}"
struct Absent {
  Rev rev;
  std::string name;
};
// "rev {}'s copy could not be read: {}"
struct Unread {
  Rev rev;
  IoError error;
};
// "rev {}'s copy is not a document this build reads: {}"
struct Undecodable {
  Rev rev;
  loomstave_json::Error error;
};
// "rev {}'s copy holds bytes that hash to {}, not {}"
struct Mismatched {
  Rev rev;
  Digest found;
  Digest expected;
};
// The artwork fault, rendered as its own text.
struct Placement {
  ArtworkFault fault;
};
// "rev {}'s copy has {} bytes after its gzip stream": a rev file is one
// gzip member and nothing after it.
struct Trailing {
  Rev rev;
  std::uint64_t bytes;
};
// "rev {}'s copy holds more than one gzip member ({} bytes follow the
// first); a rev file is one member": what follows the first member starts
// as a gzip member does (a document split across members, or a second one).
struct Members {
  Rev rev;
  std::uint64_t bytes;
};

struct RevFault {
  std::variant<Absent, Unread, Undecodable, Mismatched, Placement, Trailing, Members> v;
  [[nodiscard]] std::string display() const;
  // A stable word for the alternative, for scripts: "absent", "unread",
  // "undecodable", "mismatched", the artwork fault's word for a placement,
  // "trailing_bytes", "several_members".
  [[nodiscard]] std::string_view kind() const noexcept;
};

// The rev's file name: revs/000007.json.gz (at least six digits, never cut).
[[nodiscard]] std::string entry(Rev rev);

// Gzip-compresses `bytes` with a fresh revs::Packer (store/revs/packer.hpp:
// the fixed header 1f 8b 08 00 00000000 04 ff, the CRC-32 and length
// trailer); many documents are packed faster through one Packer.
[[nodiscard]] IoResult<loomstave_doc::Bytes> pack(loomstave_doc::ByteView bytes);

// The largest rev file read whole to be decoded under a content bound of
// `limit` bytes; a larger one is refused with the too_large text before it is
// read. DEFLATE keeps what it cannot shrink in stored blocks, 5 bytes of
// framing per at most 65535 bytes, and the encoders in use end blocks sooner
// (zlib every 16 KiB; its loosest bound, for its smallest memory settings, is
// about 13% over the input). A quarter over the bound covers all of them, and
// 1 MiB more covers a gzip header with its optional fields (an extra field of
// at most 64 KiB, a name, a comment) and the trailer. Only a stream padded
// beyond any encoder's need (empty blocks, huge header texts, bytes after the
// member, which the decoder ignores) is refused although its content fits.
[[nodiscard]] constexpr std::uint64_t max_stored(std::size_t limit) noexcept {
  return std::uint64_t{limit} + limit / 4 + (std::uint64_t{1} << 20);
}

// "the decompressed document would exceed the {} limit", the limit as KiB,
// MiB or GiB when it is a whole number of them, else in bytes.
[[nodiscard]] std::string too_large(std::size_t limit);

// A gzip decoder that keeps its output buffer between members, so reading
// many revs allocates for the largest one only.
//
// A decoder may count its buffer in one holder of a budget shared by the
// threads of a run (share): then it asks the holder before the buffer
// grows, waiting as the budget's rule says, and keeps between revs only
// what the holder may keep (trim).
class Inflater {
 public:
  explicit Inflater(std::size_t limit = layout::kMaxContent);
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  // A moved-from decoder holds nothing and is in no budget.
  Inflater(Inflater&& other) noexcept;
  Inflater& operator=(Inflater&& other) noexcept;
  ~Inflater();

  // Decodes the first gzip member of `gz`; after() then says how many bytes
  // follow it (which a rev file must not have). The view is valid until the
  // next call. Errors: "invalid gzip header",
  // "corrupt deflate stream" (bad data, checksum, length or a cut), the
  // too_large text when the content would pass the limit, or kStopped when
  // the shared budget was cancelled while the buffer had to grow.
  IoResult<loomstave_doc::ByteView> inflate(loomstave_doc::ByteView gz);

  // The bytes after the member the last successful inflate decoded.
  [[nodiscard]] std::size_t after() const noexcept { return after_; }

  // The bound on decoded content this decoder was made with.
  [[nodiscard]] std::size_t limit() const noexcept { return limit_; }

  // Counts the buffer in `holder` from now on (nothing: in no budget); the
  // buffer held so far is let go of first. The holder must outlive its use
  // here.
  void share(parallel::Budget::Holder* holder);
  // Lets the buffer go if it is more than the holder may keep; with no
  // holder, keeps it. For the end of each rev.
  void trim();
  // The size of the buffer kept for the next member.
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

  // The text of an inflate that a cancelled budget refused to let grow. No
  // one reads it: a budget is cancelled only when its run stops, and the
  // outcomes of the revs still running then are dropped.
  static constexpr std::string_view kStopped = "stopped";

 private:
  struct Free {
    void operator()(libdeflate_decompressor* d) const noexcept;
  };
  // Replaces the buffer with one of `size` bytes (none for 0), its old
  // content dropped; false when the budget refuses.
  bool resize(std::size_t size);

  std::unique_ptr<libdeflate_decompressor, Free> decompressor_;
  std::unique_ptr<std::uint8_t[]> out_;
  std::size_t capacity_ = 0;
  std::size_t after_ = 0;
  std::size_t limit_;
  parallel::Budget::Holder* holder_ = nullptr;
};

// One-shot decoding of the first gzip member, as Inflater::inflate.
[[nodiscard]] IoResult<loomstave_doc::Bytes> unpack(loomstave_doc::ByteView gz);

// The document stored as rev `rev`; rev 0 is the empty document, read from
// nothing. The overload with an Inflater reuses its buffer. A rev file larger
// than max_stored of the decoder's limit is Unread with the too_large text,
// and is not read. Bytes after the gzip member are Members when they start as
// a gzip member does, else Trailing; either is found before the content is
// read as a document.
[[nodiscard]] std::expected<loomstave_doc::Document, RevFault> read(Backing& backing, Rev rev);
[[nodiscard]] std::expected<loomstave_doc::Document, RevFault> read(Backing& backing, Rev rev, Inflater& inflater);

// The document in `stored`, the bytes of rev `rev`'s file, as read() makes
// it once it has them (rev 0: the empty document, whatever `stored` holds).
[[nodiscard]] std::expected<loomstave_doc::Document, RevFault> decode(Rev rev, loomstave_doc::ByteView stored,
                                                                      Inflater& inflater);

// BLAKE3 of the rev file's bytes as stored; of zero bytes for rev 0. The
// file is hashed as it is streamed, never held whole, whatever its size.
[[nodiscard]] std::expected<Digest, RevFault> stamp(Backing& backing, Rev rev);

// A stamp taken through random access, and the bytes it read.
struct Stamp {
  Digest digest;
  std::uint64_t bytes = 0;
};

// Files of at least this size are stamped on several threads.
inline constexpr std::uint64_t kWideStamp = std::uint64_t{64} << 20;

// One read of a rev file for both of its checks: the stamp of its bytes as
// stored and, when there are few enough of them, the bytes themselves.
struct Examined {
  Stamp stamp;
  // The file's bytes (a view into the caller's buffer), when it was read
  // whole: at most `most` bytes, and smaller than kWideStamp unless on one
  // thread.
  std::optional<loomstave_doc::ByteView> stored;
};

// The stamp of rev `rev`'s file (BLAKE3 of its bytes as stored; of zero
// bytes for rev 0), read once through Backing::open. A file of at most
// `most` bytes is read whole into `into` (grown as needed, never shrunk) and
// hashed there, so that it can be decoded from the same bytes. A larger one
// is hashed as it is read, in blocks of up to 1 MiB, and not kept; so is one
// of kWideStamp bytes or more on several threads, which is cut into whole
// subtrees of the BLAKE3 tree (loomstave_doc::Blake3Tree), read where they
// lie and hashed on up to `threads` threads, one such file at a time in the
// process, so that one large file runs on every core; the digest is the
// one-stream digest. `stop`, asked between blocks, abandons the reading when
// it says so (the stamp is then not the file's, and is dropped by the
// caller). A thread that cannot have its memory makes the rest go on
// without it; on none, the out-of-memory error.
[[nodiscard]] std::expected<Examined, RevFault> examine(Backing& backing, Rev rev, std::size_t threads,
                                                        std::uint64_t most, loomstave_doc::Bytes& into,
                                                        const std::function<bool()>& stop);

// Checks the rev's stored bytes still have the stamp a row names.
[[nodiscard]] std::expected<void, RevFault> witnessed(Backing& backing, Rev rev, const Digest& expected);

// The document with every artwork it places present, fetched from `artwork`
// where it is not embedded.
[[nodiscard]] std::expected<loomstave_doc::Document, RevFault> attached(loomstave_doc::Document document,
                                                                        const AssetSource& artwork);

}  // namespace loomstave_store::revs
