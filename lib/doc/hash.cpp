/*
 * Computes BLAKE3 digests singly and in bulk, converts them to and from hexadecimal, and reads SVG
 * or PNG assets out of JSON. In the bulk path, blake3_many groups one-chunk inputs by their number
 * of leading blocks, flush hashes a group's leading blocks side by side, and a Finisher compresses
 * the last blocks and writes the digests. Flushing queues work in the Finisher, so its final run
 * must come after every flush. The hash readers pass JSON text through parse_hex32. read_asset
 * picks the format from the object's key, decodes the payload by that format and moves the bytes
 * into a shared immutable buffer.
 */
#include "doc/hash.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

// The reference library's internal kernels (blake3_impl.h, which is C only):
// the compression function, and the SIMD kernel that runs the same number of
// whole blocks of several inputs side by side.
extern "C" {
std::size_t blake3_simd_degree(void);
// Overwrites `cv` with the new chaining value, so a caller that still needs the old one must copy
// it first.
void blake3_compress_in_place(std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                              std::uint64_t counter, std::uint8_t flags);
// Each input must hold at least `blocks` * 64 bytes. `flags_start` is added on an input's first
// block and `flags_end` on its last, and `out` receives 32 bytes per input.
void blake3_hash_many(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                      const std::uint32_t key[8], std::uint64_t counter, bool increment_counter, std::uint8_t flags,
                      std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out);
}

namespace loomstave_doc {

namespace json = loomstave_json;

std::string BadHash::display() const {
  // Exactly one alternative is held, so once WrongLength is ruled out the std::get below cannot
  // throw.
  if (const auto* w = std::get_if<WrongLength>(&reason))
    return fmt::format("expected 64 hex bytes, received {}", w->length);
  const auto byte = std::get<InvalidChar>(reason).byte;
  // Such a byte is not a character by itself in UTF-8, so it is shown as a number: 0xc3 rather
  // than half of a two-byte letter.
  if (byte >= 0x80) return fmt::format("invalid hex character: 0x{:x}", byte);
  const char c = static_cast<char>(byte);
  return "invalid hex character: " + json::quoted(std::string_view(&c, 1), '\'');
}

// --- BLAKE3 ---

HashBytes blake3(ByteView bytes) noexcept {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  HashBytes out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

// Views the characters as bytes without copying them, so equal content gives the same digest
// through either overload.
HashBytes blake3(std::string_view bytes) noexcept {
  return blake3(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Blake3::Blake3() noexcept { blake3_hasher_init(&state_); }

Blake3& Blake3::update(ByteView bytes) noexcept {
  blake3_hasher_update(&state_, bytes.data(), bytes.size());
  return *this;
}

Blake3& Blake3::update(std::string_view bytes) noexcept {
  blake3_hasher_update(&state_, bytes.data(), bytes.size());
  return *this;
}

// The library finalizes from a const state and writes the digest elsewhere, which is what lets
// this method be const.
HashBytes Blake3::finalize() const noexcept {
  HashBytes out;
  blake3_hasher_finalize(&state_, out.data(), out.size());
  return out;
}

// The leading `::` selects the C function; without it the call would find this wrapper and
// recurse.
std::size_t blake3_simd_degree() noexcept { return ::blake3_simd_degree(); }

namespace {

// The domain flags and the initial chaining value of BLAKE3.
constexpr std::uint8_t kChunkStart = 1;
constexpr std::uint8_t kChunkEnd = 2;
constexpr std::uint8_t kRoot = 8;
// Serves both as the key argument of blake3_hash_many, which makes the hash unkeyed, and as the
// starting chaining value of one-block inputs.
constexpr std::uint32_t kIv[8] = {0x6A09E667U, 0xBB67AE85U, 0x3C6EF372U, 0xA54FF53AU,
                                  0x510E527FU, 0x9B05688CU, 0x1F83D9ABU, 0x5BE0CD19U};
constexpr std::size_t kBlock = 64;
// Up to this size an input is a single chunk, whose last block is also the root. Longer inputs
// need a tree of chunks and are left to the library.
constexpr std::size_t kChunk = 1024;
constexpr std::size_t kGroups = kChunk / kBlock;  // whole blocks before the last: 0..15
// Sizes the arrays in Group and flush, so blake3_many must not collect more inputs than this
// before flushing.
constexpr std::size_t kMaxLanes = 16;

// Whole blocks of a one-chunk input before its last block (which may itself
// be whole, or empty for the empty input).
std::size_t leading_blocks(std::size_t size) noexcept { return size == 0 ? 0 : (size - 1) / kBlock; }

// The last blocks of one-chunk inputs, compressed as the chunk's end and the
// root: queued, then compressed side by side when the machine has wide
// vectors (each lane with its own chaining value, block length and flags),
// else one by one with the library's compression function.
class Finisher {
 public:
  // Room for the widest kernel; with 8 lanes only the first half of each array is used.
  static constexpr std::size_t kLanes = 16;

  Finisher() noexcept : lanes_(vector_lanes()) {}
  Finisher(const Finisher&) = delete;
  Finisher& operator=(const Finisher&) = delete;
  ~Finisher() = default;

  // Queues the last block of `input`, whose leading blocks gave `cv`.
  void add(const std::uint32_t cv[8], std::string_view input, std::size_t leading, HashBytes& out) noexcept {
    // For a 130-byte input with 2 leading blocks, start is 128 and length is 2.
    const std::size_t start = leading * kBlock;
    const std::size_t length = input.size() - start;
    const std::size_t lane = count_++;
    std::memcpy(cv_[lane], cv, sizeof cv_[lane]);
    // Lanes are reused, so bytes of an earlier block must be cleared. BLAKE3 also pads a short
    // block with zeros, and length_ keeps the true size apart from that padding.
    std::memset(blocks_[lane], 0, kBlock);
    // Length is 0 only for the empty input, whose data() may be null and must not reach memcpy.
    if (length > 0) std::memcpy(blocks_[lane], input.data() + start, length);
    length_[lane] = static_cast<std::uint32_t>(length);
    // With no leading blocks this block is also the first of its chunk, so it needs the start flag
    // too: 1 | 2 | 8 = 11, otherwise 2 | 8 = 10.
    flags_[lane] = static_cast<std::uint32_t>(kChunkEnd | kRoot | (leading == 0 ? kChunkStart : 0));
    // Only the address is kept, so the entry must stay valid until run() writes it.
    out_[lane] = &out;
    // With no vector kernel the limit is 1, so each block is compressed as soon as it is added.
    // Running at the limit also keeps count_ within the arrays.
    if (count_ == (lanes_ == 0 ? 1 : lanes_)) run();
  }

  // Compresses whatever is queued.
  void run() noexcept {
    // The last call from blake3_many may find the queue already emptied by a full batch.
    if (count_ == 0) return;
    // A single queued block goes to the library's function even on a wide machine, since filling
    // the other lanes with copies would gain nothing.
    if (lanes_ != 0 && count_ > 1) {
      // Idle lanes repeat the first one; their results are not used.
      for (std::size_t lane = count_; lane < lanes_; ++lane) copy_lane(0, lane);
      if (lanes_ == 16) compress16(*this);
      else compress8(*this);
    } else {
      for (std::size_t lane = 0; lane < count_; ++lane) {
        blake3_compress_in_place(cv_[lane], blocks_[lane], static_cast<std::uint8_t>(length_[lane]), 0,
                                 static_cast<std::uint8_t>(flags_[lane]));
      }
    }
    // Both branches leave their results in cv_, so the digests are written the same way. Stopping
    // at count_ skips the repeated lanes, whose out_ entries are not set for this batch.
    for (std::size_t lane = 0; lane < count_; ++lane) {
      // The chaining value words, little-endian, are the first 32 output bytes.
      HashBytes& out = *out_[lane];
      for (std::size_t i = 0; i < 8; ++i) {
        const std::uint32_t w = cv_[lane][i];
        out[4 * i] = static_cast<std::uint8_t>(w);
        out[4 * i + 1] = static_cast<std::uint8_t>(w >> 8);
        out[4 * i + 2] = static_cast<std::uint8_t>(w >> 16);
        out[4 * i + 3] = static_cast<std::uint8_t>(w >> 24);
      }
    }
    count_ = 0;
  }

 private:
  // 16 with AVX-512, 8 with AVX2, else 0 (one at a time).
  static std::size_t vector_lanes() noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
    // The wider set is tested first because processors with AVX-512 also report AVX2. The result
    // also guards the calls to compress16 and compress8, which would hit illegal instructions on a
    // processor lacking their set.
    if (__builtin_cpu_supports("avx512f")) return 16;
    if (__builtin_cpu_supports("avx2")) return 8;
#endif
    return 0;
  }

  void copy_lane(std::size_t from, std::size_t to) noexcept {
    std::memcpy(cv_[to], cv_[from], sizeof cv_[to]);
    std::memcpy(blocks_[to], blocks_[from], kBlock);
    length_[to] = length_[from];
    flags_[to] = flags_[from];
  }

#if defined(__x86_64__) && defined(__GNUC__)
  // The BLAKE3 compression function over N lanes of GCC vectors: V holds one
  // word of each lane.
  template <class V, std::size_t N>
  [[gnu::always_inline]] static inline void compress_lanes(Finisher& f) noexcept {
    V m[16];
    // Transposes the blocks so that m[w] holds message word w of all lanes, and one vector
    // operation then advances every lane. Word 5 of lane 3, for example, comes from bytes 20 to 23
    // of blocks_[3].
    for (std::size_t w = 0; w < 16; ++w) {
      for (std::size_t lane = 0; lane < N; ++lane) {
        std::uint32_t word;
        std::memcpy(&word, f.blocks_[lane] + 4 * w, 4);  // little-endian, as x86 is
        m[w][lane] = word;
      }
    }
    V v[16];
    for (std::size_t i = 0; i < 8; ++i) {
      for (std::size_t lane = 0; lane < N; ++lane) v[i][lane] = f.cv_[lane][i];
    }
    // Adding a scalar to a zero vector copies it into every lane.
    for (std::size_t i = 0; i < 4; ++i) v[8 + i] = V{} + kIv[i];
    v[12] = V{};  // the chunk counter: 0
    v[13] = V{};
    for (std::size_t lane = 0; lane < N; ++lane) {
      // Length and flags are set per lane, so inputs of different sizes can share one call.
      v[14][lane] = f.length_[lane];
      v[15][lane] = f.flags_[lane];
    }
    // Written out in place (no helper functions): everything here must be
    // compiled for the wide target of the caller.
#define LS_ROTR(x, n) (((x) >> (n)) | ((x) << (32 - (n))))
// The mixing step of BLAKE3 on four state words, given as indices into v, and two message words.
// Additions wrap at 32 bits in each lane, as the algorithm requires, and the statements must stay
// in this order because each uses the result before it.
#define LS_G(a, b, c, d, x, y)          \
  do {                                  \
    v[a] = v[a] + v[b] + (x);           \
    v[d] = LS_ROTR(v[d] ^ v[a], 16);    \
    v[c] = v[c] + v[d];                 \
    v[b] = LS_ROTR(v[b] ^ v[c], 12);    \
    v[a] = v[a] + v[b] + (y);           \
    v[d] = LS_ROTR(v[d] ^ v[a], 8);     \
    v[c] = v[c] + v[d];                 \
    v[b] = LS_ROTR(v[b] ^ v[c], 7);     \
  } while (false)
    // Row r lists the order in which round r takes the message words. Each row is the one before
    // it permuted by row 1: row 1 starts with 2, so row 2 starts with entry 2 of row 1, which is
    // 3.
    static constexpr std::size_t kSchedule[7][16] = {
        {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
        {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
        {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
        {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
        {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
        {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
        {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
    };
    // The first four steps mix the columns of the 4x4 state and the last four its diagonals. Steps
    // within a set touch separate words, but the diagonals depend on the finished columns.
    for (const auto& s : kSchedule) {
      LS_G(0, 4, 8, 12, m[s[0]], m[s[1]]);
      LS_G(1, 5, 9, 13, m[s[2]], m[s[3]]);
      LS_G(2, 6, 10, 14, m[s[4]], m[s[5]]);
      LS_G(3, 7, 11, 15, m[s[6]], m[s[7]]);
      LS_G(0, 5, 10, 15, m[s[8]], m[s[9]]);
      LS_G(1, 6, 11, 12, m[s[10]], m[s[11]]);
      LS_G(2, 7, 8, 13, m[s[12]], m[s[13]]);
      LS_G(3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
#undef LS_G
#undef LS_ROTR
    // Folding the two halves of the state together gives the new chaining value, put back in cv_
    // for run() to read.
    for (std::size_t i = 0; i < 8; ++i) {
      const V word = v[i] ^ v[i + 8];
      for (std::size_t lane = 0; lane < N; ++lane) f.cv_[lane][i] = word[lane];
    }
  }

  using V16 = std::uint32_t __attribute__((vector_size(64)));
  using V8 = std::uint32_t __attribute__((vector_size(32)));
  // The target attribute permits AVX-512 code here even when the rest of the build does not use
  // it. compress_lanes must be inlined to be compiled for that target.
  [[gnu::target("avx512f")]] static void compress16(Finisher& f) noexcept { compress_lanes<V16, 16>(f); }
  [[gnu::target("avx2")]] static void compress8(Finisher& f) noexcept { compress_lanes<V8, 8>(f); }
#else
  // These only let run() compile: vector_lanes returns 0 on such builds, so neither is called.
  static void compress16(Finisher&) noexcept {}
  static void compress8(Finisher&) noexcept {}
#endif

  std::size_t lanes_;
  std::size_t count_ = 0;
  std::uint32_t cv_[kLanes][8];
  alignas(64) std::uint8_t blocks_[kLanes][kBlock];
  std::uint32_t length_[kLanes];
  std::uint32_t flags_[kLanes];
  HashBytes* out_[kLanes];
};

// Inputs waiting for their lanes, grouped by their number of leading blocks.
struct Group {
  std::size_t count = 0;
  // Positions in the caller's spans rather than the texts themselves, so each digest lands at its
  // input's place although groups finish out of order.
  std::size_t index[kMaxLanes];
};

// Every input in the group must have exactly `leading` whole blocks before its last one, since the
// kernel reads that many from each. Also called with unfilled groups, which return at once.
void flush(std::size_t leading, Group& group, std::span<const std::string_view> inputs,
           std::span<HashBytes> out, Finisher& finisher) noexcept {
  if (group.count == 0) return;
  const std::uint8_t* starts[kMaxLanes];
  for (std::size_t i = 0; i < group.count; ++i)
    starts[i] = reinterpret_cast<const std::uint8_t*>(inputs[group.index[i]].data());
  std::uint8_t cvs[kMaxLanes * 32];
  // The counter stays 0 for all, as each input is the first chunk of its own message. The end flag
  // is 0 because the chunk's real last block is still to come in the finisher.
  blake3_hash_many(starts, group.count, leading, kIv, 0, false, 0, kChunkStart, 0, cvs);
  for (std::size_t i = 0; i < group.count; ++i) {
    std::uint32_t cv[8];
    // The kernel returns the chaining values as little-endian bytes, while the finisher takes
    // words. Building them by shifts works on any byte order.
    for (std::size_t w = 0; w < 8; ++w) {
      const std::uint8_t* b = cvs + 32 * i + 4 * w;
      cv[w] = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
              static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    }
    finisher.add(cv, inputs[group.index[i]], leading, out[group.index[i]]);
  }
  // Lets the same group collect its next batch.
  group.count = 0;
}

}  // namespace

void blake3_many(std::span<const std::string_view> inputs, std::span<HashBytes> out) noexcept {
  // At least 1, so that a group reaches its limit after an insertion, and at most the room in
  // Group::index.
  const std::size_t lanes = std::min(std::max<std::size_t>(::blake3_simd_degree(), 1), kMaxLanes);
  Group groups[kGroups];
  Finisher finisher;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string_view input = inputs[i];
    if (input.size() > kChunk) {
      out[i] = blake3(input);
      continue;
    }
    // 64 bytes give 0, 65 give 1 with a single byte left for the last block, and 1024 give 15, the
    // highest index in groups.
    const std::size_t leading = leading_blocks(input.size());
    if (leading == 0) {
      finisher.add(kIv, input, 0, out[i]);  // one block: nothing to share
      continue;
    }
    // blake3_hash_many takes one block count for the whole call, so only inputs with equal counts
    // can share it. Their last blocks may still differ in length.
    Group& group = groups[leading];
    group.index[group.count++] = i;
    if (group.count == lanes) flush(leading, group, inputs, out, finisher);
  }
  // Handles the partly filled groups. Index 0 is skipped because one-block inputs went straight to
  // the finisher.
  for (std::size_t leading = 1; leading < kGroups; ++leading) flush(leading, groups[leading], inputs, out, finisher);
  finisher.run();
}

// --- hexadecimal ---

namespace {

// 0-15 for a hexadecimal digit, 0xff otherwise.
constexpr std::array<std::uint8_t, 256> kHexValue = [] {
  std::array<std::uint8_t, 256> t{};
  // 0xff cannot be mistaken for a digit value, which is at most 15.
  for (auto& v : t) v = 0xff;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'A' + 10);
  return t;
}();

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

std::expected<HashBytes, BadHash> parse_hex32(std::string_view text) noexcept {
  // Checking the size first keeps the fixed 32 rounds of two characters within the text.
  if (text.size() != 64) return std::unexpected(BadHash{BadHash::WrongLength{text.size()}});
  HashBytes out;
  for (std::size_t i = 0; i < 32; ++i) {
    const auto hi_byte = static_cast<std::uint8_t>(text[2 * i]);
    const auto lo_byte = static_cast<std::uint8_t>(text[2 * i + 1]);
    const auto hi = kHexValue[hi_byte];
    // The high digit is checked before the low one is looked at, so the byte reported is the first
    // bad one in the text.
    if (hi == 0xff) return std::unexpected(BadHash{BadHash::InvalidChar{hi_byte}});
    const auto lo = kHexValue[lo_byte];
    if (lo == 0xff) return std::unexpected(BadHash{BadHash::InvalidChar{lo_byte}});
    // For the pair "a7", 10 << 4 | 7 gives 0xa7.
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

void append_hex32(const HashBytes& bytes, std::string& out) {
  const auto at = out.size();
  out.resize(at + 64);
  // Taken after the resize, which may move the buffer. Text already in `out` is kept.
  char* p = out.data() + at;
  for (auto b : bytes) {
    *p++ = kHexDigits[b >> 4];
    *p++ = kHexDigits[b & 0xf];
  }
}

json::Result<HashBytes> read_hash_bytes(json::Reader& reader, std::string& scratch) {
  auto text = reader.string(scratch);
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = parse_hex32(*text);
  if (!parsed) return std::unexpected(reader.error_on_value(parsed.error().display()));
  return *parsed;
}

json::Result<HashBytes> hash_bytes_from_key(const json::Reader& reader, std::string_view key) {
  auto parsed = parse_hex32(key);
  if (!parsed) return std::unexpected(reader.error_on_value(parsed.error().display()));
  return *parsed;
}

// --- assets ---

bool operator==(const Asset& a, const Asset& b) noexcept {
  // Equal bytes under different formats are different assets.
  if (a.format != b.format) return false;
  // Copies that share a buffer match here without a byte comparison, as do two null buffers.
  if (a.bytes == b.bytes) return true;
  if (!a.bytes || !b.bytes) return false;
  return *a.bytes == *b.bytes;
}

namespace {

// Must name the same formats as asset_format accepts, since it is shown when that lookup fails.
constexpr std::string_view kUnknownAsset = "`svg` or `png`";
constexpr std::string_view kPngExpected = "a byte string, base64 text, or a sequence of bytes";
constexpr std::string_view kSvgExpected = "a byte string, source text, or a sequence of bytes";

// The match is exact, so "SVG" is unknown.
std::optional<Asset::Format> asset_format(std::string_view name) {
  if (name == "svg") return Asset::Format::Svg;
  if (name == "png") return Asset::Format::Png;
  return std::nullopt;
}

json::Error unknown_asset(const json::Reader& reader, std::string_view name) {
  return reader.error_on_value(fmt::format("unknown variant `{}`, expected {}", name, kUnknownAsset));
}

// An array of integers 0..255, one per byte.
json::Result<Bytes> read_byte_array(json::Reader& reader) {
  if (auto s = reader.begin_array(); !s) return std::unexpected(std::move(s.error()));
  Bytes out;
  for (;;) {
    auto more = reader.element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return out;
    auto v = reader.u64("u8");
    if (!v) return std::unexpected(std::move(v.error()));
    // The reader accepts any unsigned 64-bit number, so the byte range is enforced here, before
    // the narrowing cast: 256 is an error and does not wrap to 0.
    if (*v > 0xff) return std::unexpected(reader.error_on_value(fmt::format("invalid value: integer `{}`, expected u8", *v)));
    out.push_back(static_cast<std::uint8_t>(*v));
  }
}

// Decides on the next value's type before consuming it. Only the string form depends on the
// format; an array gives raw byte values for both.
json::Result<Bytes> read_payload(json::Reader& reader, std::string& scratch, Asset::Format format) {
  auto type = reader.peek();
  if (!type) return std::unexpected(std::move(type.error()));
  const auto expected = format == Asset::Format::Png ? kPngExpected : kSvgExpected;
  switch (*type) {
    case json::Type::String: {
      auto text = reader.string(scratch, expected);
      if (!text) return std::unexpected(std::move(text.error()));
      // SVG source text is stored as it is, while a PNG string continues to the base64 decoder.
      if (format == Asset::Format::Svg) return Bytes(text->begin(), text->end());
      auto decoded = base64_decode(*text);
      if (!decoded) return std::unexpected(reader.error_on_value(std::move(decoded.error())));
      return std::move(*decoded);
    }
    case json::Type::Array:
      return read_byte_array(reader);
    default:
      return std::unexpected(reader.invalid_type(expected));
  }
}

}  // namespace

json::Result<Asset> read_asset(json::Reader& reader, std::string& scratch) {
  auto type = reader.peek();
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type == json::Type::String) {
    auto name = reader.string(scratch);
    if (!name) return std::unexpected(std::move(name.error()));
    // An unknown name is reported before the missing payload, so "gif" and "svg" give different
    // errors though neither is accepted as a bare string.
    if (!asset_format(*name)) return std::unexpected(unknown_asset(reader, *name));
    return std::unexpected(reader.error_on_value("invalid type: unit variant, expected newtype variant"));
  }
  if (*type != json::Type::Object) return std::unexpected(reader.error_at_next("expected value"));

  if (auto s = reader.begin_object(); !s) return std::unexpected(std::move(s.error()));
  auto key = reader.key(scratch);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return std::unexpected(reader.error_here("invalid length 0, expected map containing 1 entry"));
  // The format is settled before the payload is read, because that read reuses `scratch`, where
  // the key's text may be held.
  const auto format = asset_format(**key);
  if (!format) return std::unexpected(unknown_asset(reader, **key));

  auto payload = read_payload(reader, scratch, *format);
  if (!payload) return std::unexpected(std::move(payload.error()));

  // This call has to find the end of the object. A second key is refused whatever its name, even a
  // repeat of the first.
  auto next = reader.key(scratch);
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next) return std::unexpected(reader.error_on_value("invalid length 2, expected map containing 1 entry"));
  // The payload is moved into the buffer, and copies of the asset then share it.
  return Asset{*format, std::make_shared<const Bytes>(std::move(*payload))};
}

// --- base64 ---

namespace {

// Outside the symbol values 0 to 63. '=' maps to it as well, so base64_decode has to allow padding
// separately.
constexpr std::uint8_t kNotBase64 = 0xff;

constexpr std::array<std::uint8_t, 256> kBase64Value = [] {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kNotBase64;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}();

// The byte is printed as a number, so a misplaced '=' at place 1 reads "Invalid symbol 61, offset
// 1."
std::string invalid_symbol(std::uint8_t byte, std::size_t offset) {
  return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
}

}  // namespace

std::expected<Bytes, std::string> base64_decode(std::string_view text) {
  const std::size_t n = text.size();
  if (n == 0) return Bytes{};
  const auto* t = reinterpret_cast<const std::uint8_t*>(text.data());

  // Padding may only be the last one or two places of the final group of
  // four, as a run that ends the text.
  const std::size_t final_start = ((n - 1) / 4) * 4;
  std::size_t pad_start = n;
  while (pad_start > final_start && t[pad_start - 1] == '=') --pad_start;
  // For "A===" the scan stops at 1 and is moved to 2, so the '=' at offset 1 is reported as a bad
  // symbol.
  if (pad_start - final_start < 2) pad_start = final_start + 2;  // '=' before place 2 is a bad symbol

  for (std::size_t i = 0; i < n; ++i) {
    if (kBase64Value[t[i]] != kNotBase64) continue;
    if (t[i] == '=' && i >= pad_start) continue;
    return std::unexpected(invalid_symbol(t[i], i));
  }
  // Here every '=' lies in [pad_start, n), and everything before is a symbol.
  const std::size_t symbols_end = std::min(pad_start, n);
  const std::size_t final_symbols = symbols_end - final_start;
  // One symbol carries 6 bits, less than a byte, so no padding could complete it. This comes
  // before the padding check to give the more exact error.
  if (final_symbols == 1) return std::unexpected(fmt::format("Invalid input length: {}", n));
  if (n % 4 != 0) return std::unexpected(std::string("Invalid padding"));

  const std::size_t pads = n - symbols_end;
  if (pads > 0) {
    const std::size_t last = symbols_end - 1;
    // Two symbols hold 12 bits for one byte, leaving 4 unused, and three hold 18 bits for two
    // bytes, leaving 2. They must be zero so that each byte string has one encoding: "QQ=="
    // passes, but "QR==" fails since R is 17.
    const std::uint8_t mask = pads == 1 ? 0x03 : 0x0f;
    if ((kBase64Value[t[last]] & mask) != 0)
      return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", t[last], last));
  }

  Bytes out;
  // The exact size: 3 bytes per group less one per pad. n is a multiple of 4 here, and at most 2
  // pads remain.
  out.resize(n / 4 * 3 - pads);
  std::size_t o = 0;
  std::size_t i = 0;
  // Takes only groups without padding, so with pads present i stops at final_start for the step
  // below.
  for (; i + 4 <= symbols_end; i += 4) {
    const std::uint32_t v = (std::uint32_t{kBase64Value[t[i]]} << 18) | (std::uint32_t{kBase64Value[t[i + 1]]} << 12) |
                            (std::uint32_t{kBase64Value[t[i + 2]]} << 6) | std::uint32_t{kBase64Value[t[i + 3]]};
    out[o++] = static_cast<std::uint8_t>(v >> 16);
    out[o++] = static_cast<std::uint8_t>(v >> 8);
    out[o++] = static_cast<std::uint8_t>(v);
  }
  // "QQ==" gives 16 << 18 | 16 << 12 = 0x410000, whose top byte is 0x41. "QUI=" gives 0x414200 and
  // the two bytes 0x41 and 0x42.
  if (pads > 0) {
    std::uint32_t v = (std::uint32_t{kBase64Value[t[i]]} << 18) | (std::uint32_t{kBase64Value[t[i + 1]]} << 12);
    if (pads == 1) v |= std::uint32_t{kBase64Value[t[i + 2]]} << 6;
    out[o++] = static_cast<std::uint8_t>(v >> 16);
    if (pads == 1) out[o++] = static_cast<std::uint8_t>(v >> 8);
  }
  return out;
}

}  // namespace loomstave_doc
