// The BLAKE3 kernels behind the public API: many short inputs hashed side by
// side, and the pieces of one long input hashed as subtrees (Blake3Tree).
//
// BLAKE3's public API hashes one input at a time, and an input of one chunk
// (1024 bytes) is then a chain of compressions that no SIMD lane can share;
// `log` hashes every manifest line, about 380 bytes each. So this kernel
// calls the library's internal entry points, which run the same number of
// whole blocks of several inputs in the lanes of one vector. The same
// entry points hash the chunks of one piece of a long input side by side
// and fold them into the piece's chaining value, which the public API of
// this version cannot give. This file is
// the only one that names them. From blake3_impl.h of the BLAKE3 C library
// 1.3.1 (the c/ folder of Debian's librust-blake3-dev 1.3.1-1, which
// cmake/blake3.cmake compiles):
//   blake3_simd_degree
//   blake3_hash_many_portable, blake3_hash_many_sse2, blake3_hash_many_sse41,
//   blake3_hash_many_avx2, blake3_hash_many_avx512, blake3_hash_many_neon
//   blake3_compress_in_place_portable, blake3_compress_in_place_sse2,
//   blake3_compress_in_place_sse41, blake3_compress_in_place_avx512
// The header is included rather than copied, so a changed signature fails
// to compile; tests/doc/blake3_many_test.cpp and blake3_tree_test.cpp
// compare every kernel with the public API and must pass again before
// another version is used.
#include "doc/hash.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Everything blake3_impl.h includes, outside the C linkage block.
#include <assert.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#endif

extern "C" {
#include "blake3_impl.h"
}

namespace loomstave_doc {

namespace {

// A way of running the kernel: the library's multi-input function and its
// compression function for one instruction set, how many inputs the first
// takes at once, and how many last blocks are compressed side by side by
// the vector code below (0: one by one with `compress`).
struct Kernel {
  using HashMany = decltype(&blake3_hash_many_portable);
  using Compress = decltype(&blake3_compress_in_place_portable);
  HashMany hash_many = nullptr;  // null: the kernel is not in this build
  Compress compress = nullptr;
  std::size_t degree = 1;
  std::size_t final_lanes = 0;
};

Kernel kernel_of(Blake3Kernel kernel) noexcept {
  switch (kernel) {
    case Blake3Kernel::Portable: return {blake3_hash_many_portable, blake3_compress_in_place_portable, 1, 0};
#if defined(IS_X86_64)
    case Blake3Kernel::Sse2: return {blake3_hash_many_sse2, blake3_compress_in_place_sse2, 4, 0};
    case Blake3Kernel::Sse41: return {blake3_hash_many_sse41, blake3_compress_in_place_sse41, 4, 0};
    case Blake3Kernel::Avx2:
      // The library has no AVX2 compression of a single block; its SSE4.1
      // one is what it runs on such a machine.
      return {blake3_hash_many_avx2, blake3_compress_in_place_sse41, 8, 8};
    case Blake3Kernel::Avx512: return {blake3_hash_many_avx512, blake3_compress_in_place_avx512, 16, 16};
#else
    case Blake3Kernel::Sse2:
    case Blake3Kernel::Sse41: return {nullptr, nullptr, 4, 0};
    case Blake3Kernel::Avx2: return {nullptr, nullptr, 8, 8};
    case Blake3Kernel::Avx512: return {nullptr, nullptr, 16, 16};
#endif
    case Blake3Kernel::Neon:
#if BLAKE3_USE_NEON == 1
      return {blake3_hash_many_neon, blake3_compress_in_place_portable, 4, 0};
#else
      return {nullptr, nullptr, 4, 0};
#endif
  }
  return {};
}

// Whether the processor (and its operating system, for the wide registers)
// runs the instructions the kernel uses. The library's own dispatcher asks
// the same questions.
bool machine_runs(Blake3Kernel kernel) noexcept {
  switch (kernel) {
    case Blake3Kernel::Portable: return true;
#if defined(IS_X86_64) && defined(__GNUC__)
    case Blake3Kernel::Sse2: return __builtin_cpu_supports("sse2");
    case Blake3Kernel::Sse41: return __builtin_cpu_supports("sse4.1");
    case Blake3Kernel::Avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("sse4.1");
    case Blake3Kernel::Avx512: return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
#endif
#if BLAKE3_USE_NEON == 1
    case Blake3Kernel::Neon: return true;  // part of every AArch64 processor
#endif
    default: return false;
  }
}

constexpr Blake3Kernel kWidestFirst[] = {Blake3Kernel::Avx512, Blake3Kernel::Avx2, Blake3Kernel::Neon,
                                         Blake3Kernel::Sse41,  Blake3Kernel::Sse2, Blake3Kernel::Portable};

Blake3Kernel widest_kernel() noexcept {
  for (const auto kernel : kWidestFirst)
    if (blake3_kernel_available(kernel)) return kernel;
  return Blake3Kernel::Portable;
}

// The domain flags and the initial chaining value of BLAKE3.
constexpr std::uint8_t kChunkStart = 1;
constexpr std::uint8_t kChunkEnd = 2;
constexpr std::uint8_t kRoot = 8;
constexpr std::uint32_t kIv[8] = {0x6A09E667U, 0xBB67AE85U, 0x3C6EF372U, 0xA54FF53AU,
                                  0x510E527FU, 0x9B05688CU, 0x1F83D9ABU, 0x5BE0CD19U};
constexpr std::size_t kBlock = 64;
constexpr std::size_t kChunk = 1024;
constexpr std::size_t kGroups = kChunk / kBlock;  // whole blocks before the last: 0..15
constexpr std::size_t kMaxLanes = 16;

// Whole blocks of a one-chunk input before its last block (which may itself
// be whole, or empty for the empty input).
std::size_t leading_blocks(std::size_t size) noexcept { return size == 0 ? 0 : (size - 1) / kBlock; }

// The last blocks of one-chunk inputs, compressed as the chunk's end and the
// root: queued, then compressed side by side when the kernel has wide
// vectors (each lane with its own chaining value, block length and flags),
// else one by one with the library's compression function.
class Finisher {
 public:
  static constexpr std::size_t kLanes = 16;

  explicit Finisher(const Kernel& kernel) noexcept : lanes_(kernel.final_lanes), compress_(kernel.compress) {}
  Finisher(const Finisher&) = delete;
  Finisher& operator=(const Finisher&) = delete;
  ~Finisher() = default;

  // Queues the last block of `input`, whose leading blocks gave `cv`.
  void add(const std::uint32_t cv[8], std::string_view input, std::size_t leading, HashBytes& out) noexcept {
    const std::size_t start = leading * kBlock;
    const std::size_t length = input.size() - start;
    const std::size_t lane = count_++;
    std::memcpy(cv_[lane], cv, sizeof cv_[lane]);
    std::memset(blocks_[lane], 0, kBlock);
    if (length > 0) std::memcpy(blocks_[lane], input.data() + start, length);
    length_[lane] = static_cast<std::uint32_t>(length);
    flags_[lane] = static_cast<std::uint32_t>(kChunkEnd | kRoot | (leading == 0 ? kChunkStart : 0));
    out_[lane] = &out;
    if (count_ == (lanes_ == 0 ? 1 : lanes_)) run();
  }

  // Compresses whatever is queued.
  void run() noexcept {
    if (count_ == 0) return;
    if (lanes_ != 0 && count_ > 1) {
      // Idle lanes repeat the first one; their results are not used.
      for (std::size_t lane = count_; lane < lanes_; ++lane) copy_lane(0, lane);
      if (lanes_ == 16)
        compress16(*this);
      else
        compress8(*this);
    } else {
      for (std::size_t lane = 0; lane < count_; ++lane) {
        compress_(cv_[lane], blocks_[lane], static_cast<std::uint8_t>(length_[lane]), 0,
                  static_cast<std::uint8_t>(flags_[lane]));
      }
    }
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
    for (std::size_t i = 0; i < 4; ++i) v[8 + i] = V{} + kIv[i];
    v[12] = V{};  // the chunk counter: 0
    v[13] = V{};
    for (std::size_t lane = 0; lane < N; ++lane) {
      v[14][lane] = f.length_[lane];
      v[15][lane] = f.flags_[lane];
    }
    // Written out in place (no helper functions): everything here must be
    // compiled for the wide target of the caller.
#define LS_ROTR(x, n) (((x) >> (n)) | ((x) << (32 - (n))))
#define LS_G(a, b, c, d, x, y)       \
  do {                               \
    v[a] = v[a] + v[b] + (x);        \
    v[d] = LS_ROTR(v[d] ^ v[a], 16); \
    v[c] = v[c] + v[d];              \
    v[b] = LS_ROTR(v[b] ^ v[c], 12); \
    v[a] = v[a] + v[b] + (y);        \
    v[d] = LS_ROTR(v[d] ^ v[a], 8);  \
    v[c] = v[c] + v[d];              \
    v[b] = LS_ROTR(v[b] ^ v[c], 7);  \
  } while (false)
    static constexpr std::size_t kSchedule[7][16] = {
        {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
        {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1}, {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
        {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4}, {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
        {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
    };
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
    for (std::size_t i = 0; i < 8; ++i) {
      const V word = v[i] ^ v[i + 8];
      for (std::size_t lane = 0; lane < N; ++lane) f.cv_[lane][i] = word[lane];
    }
  }

  using V16 = std::uint32_t __attribute__((vector_size(64)));
  using V8 = std::uint32_t __attribute__((vector_size(32)));
  [[gnu::target("avx512f")]] static void compress16(Finisher& f) noexcept { compress_lanes<V16, 16>(f); }
  [[gnu::target("avx2")]] static void compress8(Finisher& f) noexcept { compress_lanes<V8, 8>(f); }
#else
  // Only the x86 kernels have final lanes.
  static void compress16(Finisher&) noexcept {}
  static void compress8(Finisher&) noexcept {}
#endif

  std::size_t lanes_;
  Kernel::Compress compress_;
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
  std::size_t index[kMaxLanes];
};

void flush(Kernel::HashMany hash_many, std::size_t leading, Group& group, std::span<const std::string_view> inputs,
           std::span<HashBytes> out, Finisher& finisher) noexcept {
  if (group.count == 0) return;
  const std::uint8_t* starts[kMaxLanes];
  for (std::size_t i = 0; i < group.count; ++i)
    starts[i] = reinterpret_cast<const std::uint8_t*>(inputs[group.index[i]].data());
  std::uint8_t cvs[kMaxLanes * 32];
  hash_many(starts, group.count, leading, kIv, 0, false, 0, kChunkStart, 0, cvs);
  for (std::size_t i = 0; i < group.count; ++i) {
    std::uint32_t cv[8];
    for (std::size_t w = 0; w < 8; ++w) {
      const std::uint8_t* b = cvs + 32 * i + 4 * w;
      cv[w] = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
              static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    }
    finisher.add(cv, inputs[group.index[i]], leading, out[group.index[i]]);
  }
  group.count = 0;
}

void hash_with(const Kernel& kernel, std::span<const std::string_view> inputs, std::span<HashBytes> out) noexcept {
  const std::size_t lanes = std::min(kernel.degree, kMaxLanes);
  Group groups[kGroups];
  Finisher finisher(kernel);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string_view input = inputs[i];
    if (input.size() > kChunk) {
      out[i] = blake3(input);
      continue;
    }
    const std::size_t leading = leading_blocks(input.size());
    if (leading == 0) {
      finisher.add(kIv, input, 0, out[i]);  // one block: nothing to share
      continue;
    }
    Group& group = groups[leading];
    group.index[group.count++] = i;
    if (group.count == lanes) flush(kernel.hash_many, leading, group, inputs, out, finisher);
  }
  for (std::size_t leading = 1; leading < kGroups; ++leading)
    flush(kernel.hash_many, leading, groups[leading], inputs, out, finisher);
  finisher.run();
}

}  // namespace

std::size_t blake3_simd_degree() noexcept { return ::blake3_simd_degree(); }

bool blake3_kernel_available(Blake3Kernel kernel) noexcept {
  return kernel_of(kernel).hash_many != nullptr && machine_runs(kernel);
}

std::size_t blake3_kernel_lanes(Blake3Kernel kernel) noexcept {
  const Kernel parts = kernel_of(kernel);
  return std::max(parts.degree, parts.final_lanes);
}

void blake3_many(std::span<const std::string_view> inputs, std::span<HashBytes> out) noexcept {
  static const Kernel widest = kernel_of(widest_kernel());
  hash_with(widest, inputs, out);
}

void blake3_many(std::span<const std::string_view> inputs, std::span<HashBytes> out, Blake3Kernel kernel) noexcept {
  hash_with(kernel_of(blake3_kernel_available(kernel) ? kernel : Blake3Kernel::Portable), inputs, out);
}

Blake3Kernel blake3_widest_kernel() noexcept {
  static const Blake3Kernel widest = widest_kernel();
  return widest;
}

// --- the pieces of a long input (Blake3Tree) ---

namespace {

constexpr std::uint8_t kParent = 4;
constexpr std::size_t kCv = 32;
constexpr std::size_t kChunkBlocks = kChunk / kBlock;
// Whole chunks given at once are hashed as subtrees of up to this many
// chunks: all their chunks in one call of the kernel, then each level of
// parents in one call, down to the subtree's two halves.
constexpr std::size_t kMaxSubtree = 256;

void store_words(const std::uint32_t words[8], std::uint8_t* bytes) noexcept {
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[4 * i] = static_cast<std::uint8_t>(words[i]);
    bytes[4 * i + 1] = static_cast<std::uint8_t>(words[i] >> 8);
    bytes[4 * i + 2] = static_cast<std::uint8_t>(words[i] >> 16);
    bytes[4 * i + 3] = static_cast<std::uint8_t>(words[i] >> 24);
  }
}

// The chaining value of one chunk of `length` (at most 1024) bytes, or with
// `root` the digest of an input that is this one chunk (its counter is 0).
void chunk_value(const Kernel& kernel, const std::uint8_t* bytes, std::size_t length, std::uint64_t counter, bool root,
                 std::uint8_t out[kCv]) noexcept {
  std::uint32_t cv[8];
  std::memcpy(cv, kIv, sizeof cv);
  const std::size_t blocks = length == 0 ? 1 : (length + kBlock - 1) / kBlock;
  for (std::size_t b = 0; b < blocks; ++b) {
    const bool last = b + 1 == blocks;
    const std::size_t size = last ? length - b * kBlock : kBlock;
    alignas(64) std::uint8_t block[kBlock] = {};
    if (size > 0) std::memcpy(block, bytes + b * kBlock, size);
    const auto flags =
        static_cast<std::uint8_t>((b == 0 ? kChunkStart : 0) | (last ? kChunkEnd | (root ? kRoot : 0) : 0));
    kernel.compress(cv, block, static_cast<std::uint8_t>(size), counter, flags);
  }
  store_words(cv, out);
}

// The chaining value of the parent of two children (`children`: the left
// value, then the right), or with `root` the digest. `out` may be `children`.
void parent_value(const Kernel& kernel, const std::uint8_t* children, bool root, std::uint8_t out[kCv]) noexcept {
  std::uint32_t cv[8];
  std::memcpy(cv, kIv, sizeof cv);
  kernel.compress(cv, children, kBlock, 0, static_cast<std::uint8_t>(kParent | (root ? kRoot : 0)));
  store_words(cv, out);
}

// Pushes the value of the next subtree of a piece, the first `before` chunks
// of the piece being on the stack already. Merging is lazy, as in the
// library's own hasher: the subtrees the stack holds are merged only when a
// newer one arrives (down to one per bit of `before`), so the newest is never
// merged until the piece is folded and the root is compressed only there.
void push(const Kernel& kernel, std::uint8_t* stack, std::size_t& len, const std::uint8_t cv[kCv],
          std::uint64_t before) noexcept {
  const auto keep = static_cast<std::size_t>(std::popcount(before));
  while (len > keep) {
    std::uint8_t* pair = stack + (len - 2) * kCv;
    parent_value(kernel, pair, false, pair);
    --len;
  }
  std::memcpy(stack + len * kCv, cv, kCv);
  ++len;
}

// The values of the two halves of the subtree of `chunks` whole chunks (a
// power of two, 2 to kMaxSubtree) at `bytes`, whose first chunk has the
// counter `counter`: the left half's value, then the right half's.
void subtree_halves(const Kernel& kernel, const std::uint8_t* bytes, std::size_t chunks, std::uint64_t counter,
                    std::uint8_t out[2 * kCv]) noexcept {
  const std::uint8_t* inputs[kMaxSubtree] = {};
  alignas(64) std::uint8_t level[kMaxSubtree * kCv];
  alignas(64) std::uint8_t next[kMaxSubtree / 2 * kCv];
  for (std::size_t i = 0; i < chunks; ++i) inputs[i] = bytes + i * kChunk;
  kernel.hash_many(inputs, chunks, kChunkBlocks, kIv, counter, true, 0, kChunkStart, kChunkEnd, level);
  for (std::size_t count = chunks; count > 2; count /= 2) {
    for (std::size_t i = 0; i < count / 2; ++i) inputs[i] = level + 2 * i * kCv;
    kernel.hash_many(inputs, count / 2, 1, kIv, 0, false, kParent, 0, 0, next);
    std::memcpy(level, next, count / 2 * kCv);
  }
  std::memcpy(out, level, 2 * kCv);
}

// The value of the subtree over `values`, the pieces of a plan (all but the
// last of the same power-of-two size): its left subtree holds the largest
// power of two of pieces below their number, as BLAKE3 splits chunks.
void fold_pieces(const Kernel& kernel, std::span<const ChainingValue> values, bool root,
                 std::uint8_t out[kCv]) noexcept {
  if (values.size() == 1) {
    std::memcpy(out, values[0].bytes.data(), kCv);
    return;
  }
  const std::size_t left = std::bit_floor(values.size() - 1);
  std::uint8_t children[2 * kCv];
  fold_pieces(kernel, values.first(left), false, children);
  fold_pieces(kernel, values.subspan(left), false, children + kCv);
  parent_value(kernel, children, root, out);
}

}  // namespace

Blake3Tree::PieceHasher::PieceHasher(std::uint64_t first_chunk, std::uint64_t length, bool root,
                                     Blake3Kernel kernel) noexcept
    : first_chunk_(first_chunk), remaining_(length), root_(root), kernel_(kernel) {}

void Blake3Tree::PieceHasher::hash_whole_chunks(const std::uint8_t* bytes, std::uint64_t chunks) noexcept {
  // Called with whole 16-chunk groups at a multiple of 16 chunks into the
  // piece, so every subtree below is at least 16 chunks and aligned to its
  // size, as the tree aligns them.
  const Kernel kernel = kernel_of(kernel_);
  while (chunks > 0) {
    std::uint64_t size = std::min<std::uint64_t>(std::bit_floor(chunks), kMaxSubtree);
    while ((hashed_ & (size - 1)) != 0) size /= 2;
    std::uint8_t halves[2 * kCv];
    subtree_halves(kernel, bytes, static_cast<std::size_t>(size), first_chunk_ + hashed_, halves);
    push(kernel, stack_.data(), stack_len_, halves, hashed_);
    push(kernel, stack_.data(), stack_len_, halves + kCv, hashed_ + size / 2);
    hashed_ += size;
    chunks -= size;
    bytes += size * kChunk;
  }
}

Blake3Tree::PieceHasher& Blake3Tree::PieceHasher::update(ByteView bytes) noexcept {
  assert(bytes.size() <= remaining_);
  remaining_ -= bytes.size();
  const std::uint8_t* at = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    if (buffered_ == 0 && left >= kBuffer) {
      // Straight from the caller's bytes: no copy, and as many chunks side
      // by side as the kernel takes.
      const std::size_t whole = left / kBuffer * kBuffer;
      hash_whole_chunks(at, whole / kChunk);
      at += whole;
      left -= whole;
      continue;
    }
    const std::size_t take = std::min(kBuffer - buffered_, left);
    std::memcpy(buffer_.data() + buffered_, at, take);
    buffered_ += take;
    at += take;
    left -= take;
    if (buffered_ == kBuffer) {
      hash_whole_chunks(buffer_.data(), kBuffer / kChunk);
      buffered_ = 0;
    }
  }
  return *this;
}

Blake3Tree::PieceHasher& Blake3Tree::PieceHasher::update(std::string_view bytes) noexcept {
  return update(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

ChainingValue Blake3Tree::PieceHasher::value() const noexcept {
  assert(remaining_ == 0);
  const Kernel kernel = kernel_of(kernel_);
  ChainingValue out;
  if (hashed_ == 0 && buffered_ <= kChunk) {
    // A piece of one chunk: the root itself when it is the whole input.
    chunk_value(kernel, buffer_.data(), buffered_, first_chunk_, root_, out.bytes.data());
    return out;
  }
  // The buffered tail: whole chunks side by side, then a short last chunk.
  std::uint8_t stack[kStack * kCv];
  std::memcpy(stack, stack_.data(), stack_len_ * kCv);
  std::size_t len = stack_len_;
  const std::size_t whole = buffered_ / kChunk;
  const std::size_t rest = buffered_ % kChunk;
  if (whole > 0) {
    const std::uint8_t* inputs[kBuffer / kChunk];
    std::uint8_t cvs[kBuffer / kChunk * kCv];
    for (std::size_t i = 0; i < whole; ++i) inputs[i] = buffer_.data() + i * kChunk;
    kernel.hash_many(inputs, whole, kChunkBlocks, kIv, first_chunk_ + hashed_, true, 0, kChunkStart, kChunkEnd, cvs);
    for (std::size_t i = 0; i < whole; ++i) push(kernel, stack, len, cvs + i * kCv, hashed_ + i);
  }
  if (rest > 0) {
    std::uint8_t cv[kCv];
    chunk_value(kernel, buffer_.data() + whole * kChunk, rest, first_chunk_ + hashed_ + whole, false, cv);
    push(kernel, stack, len, cv, hashed_ + whole);
  }
  // A piece of two chunks or more has pushed two values at least. Folding
  // from the newest down builds the right edge of the piece's tree; its
  // last parent is the piece's top node.
  std::uint8_t cv[kCv];
  std::memcpy(cv, stack + (len - 1) * kCv, kCv);
  for (std::size_t i = len - 1; i-- > 0;) {
    std::uint8_t children[2 * kCv];
    std::memcpy(children, stack + i * kCv, kCv);
    std::memcpy(children + kCv, cv, kCv);
    parent_value(kernel, children, root_ && i == 0, cv);
  }
  std::memcpy(out.bytes.data(), cv, kCv);
  return out;
}

HashBytes Blake3Tree::combine(std::span<const ChainingValue> values) const noexcept {
  assert(values.size() == pieces_.size());
  static const Kernel widest = kernel_of(blake3_widest_kernel());
  HashBytes out{};
  if (values.empty()) return out;
  fold_pieces(widest, values, true, out.data());
  return out;
}

}  // namespace loomstave_doc
