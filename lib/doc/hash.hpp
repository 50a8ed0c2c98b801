// Content hashes, BLAKE3, artwork assets and their JSON payload encodings.
//
// A hash is 32 bytes of BLAKE3 output typed by a kind tag; its text form is 64
// lowercase hexadecimal digits, and parsing accepts either case. Assets are
// SVG or PNG bytes held in a shared, immutable buffer.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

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
