// Content hashes, BLAKE3, artwork assets and their JSON payload encodings.
//
// A hash is 32 bytes of BLAKE3 output typed by a kind tag; its text form is 64
// lowercase hexadecimal digits, and parsing accepts either case. Assets are
// SVG or PNG bytes held in a shared, immutable buffer. A long input can be
// hashed in pieces on several threads (Blake3Tree), to the same digest.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "blake3.h"
#include "doc/bytes.hpp"
#include "json/reader.hpp"

namespace loomstave_doc {

// The kind of hash that names artwork.
struct AssetKind {
  static constexpr std::string_view word = "asset";
};

using HashBytes = std::array<std::uint8_t, 32>;

// Why a text is not a hash. Length is checked before characters.
struct BadHash {
  struct WrongLength {
    std::size_t length;  // of the offered text, in bytes
    friend bool operator==(const WrongLength&, const WrongLength&) = default;
  };
  struct InvalidChar {
    std::uint8_t byte;  // the first offending byte, in text order
    friend bool operator==(const InvalidChar&, const InvalidChar&) = default;
  };
  std::variant<WrongLength, InvalidChar> reason;

  // "expected 64 hex bytes, received {}", "invalid hex character: 'z'",
  // "invalid hex character: 0xc3" (bytes of 0x80 and above).
  [[nodiscard]] std::string display() const;
  friend bool operator==(const BadHash&, const BadHash&) = default;
};

// --- BLAKE3 (standard mode, no key, 32-byte output) ---

[[nodiscard]] HashBytes blake3(ByteView bytes) noexcept;
[[nodiscard]] HashBytes blake3(std::string_view bytes) noexcept;

// Incremental hashing for callers that stream. Cheap to copy; no heap.
class Blake3 {
 public:
  Blake3() noexcept;
  Blake3& update(ByteView bytes) noexcept;
  Blake3& update(std::string_view bytes) noexcept;
  // The digest of everything given so far; the hasher may continue.
  [[nodiscard]] HashBytes finalize() const noexcept;

 private:
  blake3_hasher state_;
};

// How many blocks the linked BLAKE3 kernels hash at once on this machine (1
// for the portable code; 4, 8 or 16 for the SIMD kernels).
[[nodiscard]] std::size_t blake3_simd_degree() noexcept;

// The digests of many inputs at once: out[i] = blake3(inputs[i]); `out` holds
// at least inputs.size() entries. Inputs of one chunk (1024 bytes or fewer)
// are hashed side by side by the SIMD kernels, a lane per input; longer ones
// one at a time. Runs the widest kernel this machine has.
void blake3_many(std::span<const std::string_view> inputs, std::span<HashBytes> out) noexcept;

// The instruction sets blake3_many can run on. Every one gives the same
// digests; tests and benchmarks name one to compare them.
enum class Blake3Kernel : std::uint8_t { Portable, Sse2, Sse41, Avx2, Avx512, Neon };

// Whether this build has the kernel and this machine can run it.
[[nodiscard]] bool blake3_kernel_available(Blake3Kernel kernel) noexcept;
// The most inputs of one length the kernel hashes side by side.
[[nodiscard]] std::size_t blake3_kernel_lanes(Blake3Kernel kernel) noexcept;
// blake3_many on the given kernel; one that is not available runs as the
// portable one.
void blake3_many(std::span<const std::string_view> inputs, std::span<HashBytes> out, Blake3Kernel kernel) noexcept;
// The widest kernel available here: the one blake3_many and Blake3Tree run
// unless told otherwise.
[[nodiscard]] Blake3Kernel blake3_widest_kernel() noexcept;

// --- BLAKE3 of one long input in independent pieces ---

// The 32-byte chaining value of a subtree of the BLAKE3 tree: its top node
// compressed without the ROOT flag, so not a digest (except in a one-piece
// plan, below).
struct ChainingValue {
  std::array<std::uint8_t, 32> bytes{};
  friend bool operator==(const ChainingValue&, const ChainingValue&) = default;
};

// The BLAKE3 tree over an input of `total` bytes cut into pieces that are
// hashed independently (on any threads, in any order) and then folded into
// the digest, which equals blake3() of the whole input.
//
// Every piece but the last is a whole subtree of the same power-of-two
// number of 1024-byte chunks, at an offset that is a multiple of its length;
// the last holds the rest (at most as many chunks), which is the right-hand
// subtree BLAKE3 itself builds there. A plan of one piece is the whole
// input: that piece's value is already the digest (its root is compressed
// with the ROOT flag), and combine() returns it unchanged.
//
// A plan owns its piece list; hashers and values do not refer to it after
// they are made.
class Blake3Tree {
 public:
  // [offset, offset + length) of the input.
  struct Piece {
    std::uint64_t offset;
    std::uint64_t length;
    friend bool operator==(const Piece&, const Piece&) = default;
  };

  // The smallest piece of a plan unless its input is smaller: hashing a
  // piece costs a thread hand-over and a few compressions, which must stay
  // small against the piece's own work.
  static constexpr std::uint64_t kMinPiece = std::uint64_t{1} << 20;
  // The most pieces a plan has, whatever `parts` asks for.
  static constexpr std::size_t kMaxPieces = std::size_t{1} << 16;

  // At most `parts` pieces (0 counts as 1, more than kMaxPieces as
  // kMaxPieces), each at least `min_piece` bytes rounded up to a power of
  // two of chunks (at least one chunk) unless the whole input is shorter;
  // at least one piece, even for total 0. The pieces are as few as these
  // bounds allow, so their length is the smallest power of two of chunks
  // that needs no more than `parts` of them: between about parts / 2 and
  // parts pieces for a long input. Tests pass a small `min_piece` to cut
  // small inputs.
  [[nodiscard]] static Blake3Tree plan(std::uint64_t total, std::size_t parts, std::uint64_t min_piece = kMinPiece);

  // In input order, covering [0, total) without gaps.
  [[nodiscard]] std::span<const Piece> pieces() const noexcept { return pieces_; }

  // The value of one piece from its bytes, given in order in any number of
  // update() calls of any sizes; only a block's worth (16 KiB) is buffered,
  // so the piece need never be held whole. Chunks are hashed side by side by
  // the kernel, as many as an update() gives whole (and 16 at a time from
  // the buffer). About 18 KiB, all inline: no heap.
  class PieceHasher {
   public:
    // Precondition: no more bytes in all than the piece's length.
    PieceHasher& update(ByteView bytes) noexcept;
    PieceHasher& update(std::string_view bytes) noexcept;
    // The piece's bytes not given yet.
    [[nodiscard]] std::uint64_t remaining() const noexcept { return remaining_; }
    // The piece's chaining value (in a one-piece plan, the digest).
    // Precondition: remaining() == 0. The hasher is left as it was.
    [[nodiscard]] ChainingValue value() const noexcept;

   private:
    friend class Blake3Tree;
    static constexpr std::size_t kBuffer = 16 * 1024;  // 16 chunks
    // A subtree of a piece of up to 2^54 chunks is waiting for each bit of
    // the chunks hashed so far, plus the newest subtree, not yet merged.
    static constexpr std::size_t kStack = 56;

    PieceHasher(std::uint64_t first_chunk, std::uint64_t length, bool root, Blake3Kernel kernel) noexcept;
    void hash_whole_chunks(const std::uint8_t* bytes, std::uint64_t chunks) noexcept;

    std::uint64_t first_chunk_;  // the chunk counter of the piece's first chunk
    std::uint64_t remaining_;    // bytes of the piece not given yet
    std::uint64_t hashed_ = 0;   // chunks of the piece hashed onto the stack
    std::size_t buffered_ = 0;   // bytes waiting in buffer_, always < kBuffer between calls
    std::size_t stack_len_ = 0;  // chaining values on stack_
    bool root_;                  // the piece is the whole input
    Blake3Kernel kernel_;
    std::array<std::uint8_t, kStack * 32> stack_;
    alignas(64) std::array<std::uint8_t, kBuffer> buffer_;
  };

  // A hasher for piece `i` (< pieces().size()) on the widest kernel, or on
  // the named one (one that is not available runs as the portable one);
  // every kernel gives the same values.
  [[nodiscard]] PieceHasher hasher(std::size_t i) const noexcept;
  [[nodiscard]] PieceHasher hasher(std::size_t i, Blake3Kernel kernel) const noexcept;

  // The digest of the whole input from the pieces' values, in piece order.
  // Precondition: values.size() == pieces().size().
  [[nodiscard]] HashBytes combine(std::span<const ChainingValue> values) const noexcept;

 private:
  explicit Blake3Tree(std::vector<Piece> pieces) noexcept : pieces_(std::move(pieces)) {}
  std::vector<Piece> pieces_;
};

// blake3(bytes), hashed by a Blake3Tree on `threads` threads (0 counts as
// 1): the calling thread and threads - 1 std::threads, each taking the next
// unhashed piece until none is left; the plan has about four pieces per
// thread so that they finish together. When the system refuses a thread,
// the ones it gave (at least the calling thread) do the work. For tests and
// benchmarks; a reader hashes its pieces on its own pool.
[[nodiscard]] HashBytes blake3_parallel(ByteView bytes, std::size_t threads);

// --- hexadecimal text ---

// 64 hexadecimal digits in either case, else BadHash.
[[nodiscard]] std::expected<HashBytes, BadHash> parse_hex32(std::string_view text) noexcept;
// Appends the 64 lowercase hexadecimal digits of the bytes.
void append_hex32(const HashBytes& bytes, std::string& out);

template <class K>
struct Hash {
  HashBytes bytes{};

  [[nodiscard]] static std::expected<Hash, BadHash> parse(std::string_view text) noexcept {
    auto parsed = parse_hex32(text);
    if (!parsed) return std::unexpected(parsed.error());
    return Hash{*parsed};
  }
  // 64 lowercase hexadecimal digits.
  [[nodiscard]] std::string display() const {
    std::string out;
    append_hex32(bytes, out);
    return out;
  }
  void append_to(std::string& out) const { append_hex32(bytes, out); }
  [[nodiscard]] bool is_zero() const noexcept {
    for (auto b : bytes)
      if (b != 0) return false;
    return true;
  }
  // The BLAKE3 digest of the bytes.
  [[nodiscard]] static Hash of(ByteView data) noexcept { return Hash{blake3(data)}; }
  [[nodiscard]] static Hash of(std::string_view data) noexcept { return Hash{blake3(data)}; }

  // Byte by byte, unsigned: the order of the text forms.
  friend auto operator<=>(const Hash&, const Hash&) = default;
};

// --- reading from JSON ---

// Reads a JSON string and parses it as a hash; a BadHash is reported at the
// string's closing quote, another JSON type as an invalid type ("a string").
[[nodiscard]] loomstave_json::Result<HashBytes> read_hash_bytes(loomstave_json::Reader& reader, std::string& scratch);
// A map key just returned by Reader::key(): a BadHash is reported at the key's
// closing quote.
[[nodiscard]] loomstave_json::Result<HashBytes> hash_bytes_from_key(const loomstave_json::Reader& reader,
                                                                    std::string_view key);

template <class K>
[[nodiscard]] loomstave_json::Result<Hash<K>> read_hash(loomstave_json::Reader& reader, std::string& scratch) {
  auto bytes = read_hash_bytes(reader, scratch);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return Hash<K>{*bytes};
}

template <class K>
[[nodiscard]] loomstave_json::Result<Hash<K>> hash_from_key(const loomstave_json::Reader& reader,
                                                            std::string_view key) {
  auto bytes = hash_bytes_from_key(reader, key);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return Hash<K>{*bytes};
}

// --- assets ---

// One piece of artwork. The bytes are kept exactly as decoded: neither format
// is checked, and the hash is not recomputed.
struct Asset {
  enum class Format : std::uint8_t { Svg, Png };
  Format format = Format::Svg;
  SharedBytes bytes;  // never null in an asset that was read

  // Same format and same bytes.
  friend bool operator==(const Asset& a, const Asset& b) noexcept;
};

// Reads {"svg": payload} or {"png": payload}: exactly one key. A PNG payload
// is base64 text or an array of byte values; an SVG payload is the source text
// or an array of byte values.
//   other key            "unknown variant `gif`, expected `svg` or `png`" (at its closing quote)
//   bare string          "invalid type: unit variant, expected newtype variant" (known name) or
//                        the unknown-variant error (at the closing quote)
//   other non-object     "expected value" (at its first byte)
//   empty object         "invalid length 0, expected map containing 1 entry" (at the closing brace)
//   second key           "invalid length 2, expected map containing 1 entry" (at its closing quote)
[[nodiscard]] loomstave_json::Result<Asset> read_asset(loomstave_json::Reader& reader, std::string& scratch);

// Strict RFC 4648 base64 (standard alphabet, canonical padding, zero unused
// bits, no white space). Errors, the first one in text order:
//   "Invalid symbol {byte}, offset {offset}." / "Invalid input length: {length}" /
//   "Invalid padding" / "Invalid last symbol {byte}, offset {offset}."
[[nodiscard]] std::expected<Bytes, std::string> base64_decode(std::string_view text);

}  // namespace loomstave_doc
