// Blake3Tree and blake3_parallel against independent oracles: the b3sum tool
// (on files written here, on one thread and on its default many) and the
// library's public blake3_hasher. Sizes sit on either side of every edge the
// tree has: powers of two of chunks, and of pieces, for plans of several
// sizes, each piece fed whole and in odd blocks; every kernel this machine
// runs must give the same piece values.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "blake3.h"
#include "doc/hash.hpp"
#include "support/blake3_kernels.hpp"
#include "support/run.hpp"

namespace {

using loomstave_doc::Blake3Kernel;
using loomstave_doc::Blake3Tree;
using loomstave_doc::ChainingValue;
using loomstave_doc::HashBytes;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;

std::string hex_of(const HashBytes& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

HashBytes public_api(std::string_view input) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, input.data(), input.size());
  HashBytes out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

// Bytes that differ between positions (and between chunks at the same place
// in them), so that a chunk hashed with another's counter or bytes, or two
// subtrees swapped, change the digest.
std::string patterned(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 1021 + i / 65537) & 0xff);
  return out;
}

// How a piece's bytes reach its hasher.
enum class Feed { Whole, OddBlocks };

// Block sizes taken in turn: lone bytes, a part of a chunk, one past the
// hasher's 16 KiB buffer, one past four buffers, and larger odd runs.
constexpr std::size_t kOddBlocks[] = {1, 1000, 16385, 7, 65537, 333333, 1023};

ChainingValue piece_value(const Blake3Tree& tree, std::size_t i, std::string_view input, Feed feed,
                          Blake3Kernel kernel) {
  const auto piece = tree.pieces()[i];
  const std::string_view bytes = input.substr(piece.offset, piece.length);
  auto hasher = tree.hasher(i, kernel);
  if (feed == Feed::Whole) {
    hasher.update(bytes);
  } else {
    std::size_t at = 0;
    for (std::size_t n = 0; at < bytes.size(); ++n) {
      const std::size_t take = std::min(kOddBlocks[n % std::size(kOddBlocks)], bytes.size() - at);
      hasher.update(bytes.substr(at, take));
      at += take;
    }
  }
  EXPECT_EQ(hasher.remaining(), 0u);
  return hasher.value();
}

HashBytes tree_digest(std::string_view input, std::size_t parts, std::uint64_t min_piece, Feed feed,
                      Blake3Kernel kernel = loomstave_doc::blake3_widest_kernel()) {
  const Blake3Tree tree = Blake3Tree::plan(input.size(), parts, min_piece);
  std::vector<ChainingValue> values;
  for (std::size_t i = 0; i < tree.pieces().size(); ++i) values.push_back(piece_value(tree, i, input, feed, kernel));
  return tree.combine(values);
}

// What b3sum prints for a file, on one thread or on as many as it likes.
std::string b3sum_file(const std::string& path, bool one_thread) {
  std::vector<std::string> argv = {"b3sum", "--no-names"};
  if (one_thread) argv.insert(argv.end(), {"--num-threads", "1"});
  argv.push_back(path);
  const auto outcome = loomstave_test::run(argv);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  return outcome.out.substr(0, 64);
}

// --- the plan ---

struct PlanCase {
  std::uint64_t total;
  std::size_t parts;
  std::uint64_t min_piece;
  std::size_t pieces;    // expected
  std::uint64_t length;  // of every piece but the last
  std::uint64_t last;    // of the last piece
};

TEST(Blake3Tree, PlanCutsWholeSubtreesOfTheTree) {
  const PlanCase cases[] = {
      // Inputs up to the smallest piece are one piece, the empty one too.
      {0, 8, Blake3Tree::kMinPiece, 1, 0, 0},
      {1, 8, Blake3Tree::kMinPiece, 1, 1, 1},
      {kMiB, 8, Blake3Tree::kMinPiece, 1, kMiB, kMiB},
      {kMiB + 1, 8, Blake3Tree::kMinPiece, 2, kMiB, 1},
      // 0 parts counts as 1.
      {5 * kMiB, 0, Blake3Tree::kMinPiece, 1, 5 * kMiB, 5 * kMiB},
      {5 * kMiB, 1, Blake3Tree::kMinPiece, 1, 5 * kMiB, 5 * kMiB},
      // The length is the smallest power of two of chunks that needs no more
      // pieces than parts: 5 MiB in 2 parts is 4 MiB + 1 MiB.
      {5 * kMiB, 2, Blake3Tree::kMinPiece, 2, 4 * kMiB, kMiB},
      {5 * kMiB, 3, Blake3Tree::kMinPiece, 3, 2 * kMiB, kMiB},
      {5 * kMiB, 64, Blake3Tree::kMinPiece, 5, kMiB, kMiB},
      {64 * kMiB, 64, Blake3Tree::kMinPiece, 64, kMiB, kMiB},
      {64 * kMiB + 1, 64, Blake3Tree::kMinPiece, 33, 2 * kMiB, 1},
      {20 * 1024 * kMiB, 64, Blake3Tree::kMinPiece, 40, 512 * kMiB, 512 * kMiB},
      // The smallest piece is rounded up to a power of two of chunks.
      {2049, 3, 1, 3, 1024, 1},
      {2049, 3, 1025, 2, 2048, 1},
      {9000, 7, 3000, 3, 4096, 808},
      {3 * kKiB, 64, 0, 3, 1024, 1024},
      // No more than kMaxPieces, whatever is asked.
      {std::uint64_t{1} << 40, SIZE_MAX, Blake3Tree::kMinPiece, Blake3Tree::kMaxPieces, 16 * kMiB, 16 * kMiB},
      // The largest input there can be.
      {UINT64_MAX, 2, Blake3Tree::kMinPiece, 2, std::uint64_t{1} << 63, (std::uint64_t{1} << 63) - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "total " << c.total << ", parts " << c.parts << ", min " << c.min_piece);
    const auto tree = Blake3Tree::plan(c.total, c.parts, c.min_piece);
    const auto pieces = tree.pieces();
    ASSERT_EQ(pieces.size(), c.pieces);
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].offset, at) << "piece " << i;
      EXPECT_EQ(pieces[i].length, i + 1 < pieces.size() ? c.length : c.last) << "piece " << i;
      at += pieces[i].length;
    }
    EXPECT_EQ(at, c.total);
  }
}

// --- against b3sum, around every edge ---

struct SizeCase {
  std::uint64_t size;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.size; }

std::vector<SizeCase> edge_sizes() {
  std::vector<SizeCase> sizes = {{0}, {1}};
  // Around 2^k chunks: one chunk short, exact, one byte into the next.
  const unsigned top = LOOMSTAVE_HEAVY_TESTS ? 14 : 11;
  for (unsigned k = 0; k <= top; ++k) {
    const std::uint64_t edge = kKiB << k;
    for (const std::uint64_t size : {edge - 1, edge, edge + 1}) sizes.push_back({size});
  }
  // Around multiples of the smallest piece, a few past each power of two of
  // pieces, and a chunk either side of some.
  std::vector<std::uint64_t> pieces = {1, 2, 3, 4, 5};
  if (LOOMSTAVE_HEAVY_TESTS) pieces.insert(pieces.end(), {7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65});
  for (const std::uint64_t n : pieces) {
    const std::uint64_t edge = n * Blake3Tree::kMinPiece;
    for (const std::uint64_t size : {edge - kKiB, edge - 1, edge, edge + 1, edge + kKiB + 1}) {
      if (std::none_of(sizes.begin(), sizes.end(), [&](const SizeCase& s) { return s.size == size; }))
        sizes.push_back({size});
    }
  }
  return sizes;
}

class Blake3TreeSizes : public testing::TestWithParam<SizeCase> {};

TEST_P(Blake3TreeSizes, EveryPlanAndFeedMatchesB3sum) {
  const std::string input = patterned(GetParam().size);
  const loomstave_test::TempDir dir;
  const std::string path = dir / "input";
  loomstave_test::write_file(path, input);
  const std::string expected = b3sum_file(path, true);
  ASSERT_EQ(b3sum_file(path, false), expected);
  // The smallest pieces cut small inputs into many: one chunk, and
  // something rounded up to four chunks.
  for (const std::uint64_t min_piece : {Blake3Tree::kMinPiece, std::uint64_t{1}, std::uint64_t{3000}}) {
    if (min_piece != Blake3Tree::kMinPiece && input.size() > 4 * kMiB + 2 * kKiB) continue;  // the same plans
    for (const std::size_t parts : {1, 2, 3, 7, 64}) {
      for (const Feed feed : {Feed::Whole, Feed::OddBlocks}) {
        ASSERT_EQ(hex_of(tree_digest(input, parts, min_piece, feed)), expected)
            << "parts " << parts << ", min piece " << min_piece << (feed == Feed::Whole ? ", whole" : ", odd blocks");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Blake3Tree, Blake3TreeSizes, testing::ValuesIn(edge_sizes()),
                         [](const testing::TestParamInfo<SizeCase>& param) {
                           return "bytes_" + std::to_string(param.param.size);
                         });

// --- against the public API, at random ---

TEST(Blake3Tree, RandomSizesPlansAndBlocksMatchThePublicApi) {
  std::mt19937_64 random(0x5eed5eedULL);
  const std::string text = patterned(6 * kMiB + 7);
  const std::uint64_t min_pieces[] = {1, 1024, 5000, 64 * kKiB, Blake3Tree::kMinPiece};
  for (int round = 0; round < 300; ++round) {
    // Sizes spread over every magnitude up to 6 MiB, at random offsets of the
    // text so that the bytes differ from round to round.
    const unsigned bits = static_cast<unsigned>(random() % 23);
    const std::size_t size = static_cast<std::size_t>(random() % ((std::uint64_t{1} << bits) + 1));
    const std::size_t start = static_cast<std::size_t>(random() % (text.size() - size + 1));
    const std::string_view input = std::string_view(text).substr(start, size);
    const std::size_t parts = 1 + static_cast<std::size_t>(random() % 70);
    const std::uint64_t min_piece = min_pieces[random() % std::size(min_pieces)];
    const Blake3Tree tree = Blake3Tree::plan(size, parts, min_piece);
    ASSERT_LE(tree.pieces().size(), parts);
    std::vector<ChainingValue> values;
    for (std::size_t i = 0; i < tree.pieces().size(); ++i) {
      const auto piece = tree.pieces()[i];
      auto hasher = tree.hasher(i);
      std::size_t at = 0;
      while (at < piece.length) {
        const std::size_t take =
            std::min<std::size_t>(1 + random() % (1u << (random() % 19)), static_cast<std::size_t>(piece.length) - at);
        hasher.update(input.substr(static_cast<std::size_t>(piece.offset) + at, take));
        at += take;
      }
      values.push_back(hasher.value());
    }
    ASSERT_EQ(hex_of(tree.combine(values)), hex_of(public_api(input)))
        << "round " << round << ": " << size << " bytes, parts " << parts << ", min piece " << min_piece;
  }
}

// --- every kernel ---

using loomstave_test::KernelCase;
using loomstave_test::kKernels;

class Blake3TreeKernels : public testing::TestWithParam<KernelCase> {
 protected:
  void SetUp() override {
    if (!loomstave_doc::blake3_kernel_available(GetParam().kernel))
      GTEST_SKIP() << "the " << GetParam().name << " kernel is not in this build or not run by this machine";
  }
};

TEST_P(Blake3TreeKernels, PieceValuesAgreeWithThePortableKernel) {
  const std::string text = patterned(3 * kMiB + 5000);
  // Pieces of one chunk, of a few (the buffered tail), of 16 and of 256 (the
  // buffer and the widest subtree), of more, each one byte either side.
  const std::uint64_t sizes[] = {
      0, 1, 1024, 1025, 5 * kKiB + 3, 16 * kKiB, 16 * kKiB + 1, 256 * kKiB - 1, 256 * kKiB + 1, kMiB, 3 * kMiB + 4999};
  for (const std::uint64_t size : sizes) {
    const std::string_view input = std::string_view(text).substr(0, size);
    for (const std::uint64_t min_piece : {std::uint64_t{1}, 16 * kKiB, Blake3Tree::kMinPiece}) {
      for (const std::size_t parts : {1, 3, 64}) {
        SCOPED_TRACE(testing::Message() << size << " bytes, min piece " << min_piece << ", parts " << parts);
        const Blake3Tree tree = Blake3Tree::plan(size, parts, min_piece);
        std::vector<ChainingValue> values;
        for (std::size_t i = 0; i < tree.pieces().size(); ++i) {
          const Blake3Kernel kernel = GetParam().kernel;
          const ChainingValue whole = piece_value(tree, i, input, Feed::Whole, kernel);
          const ChainingValue portable = kernel == Blake3Kernel::Portable
                                             ? whole
                                             : piece_value(tree, i, input, Feed::Whole, Blake3Kernel::Portable);
          ASSERT_EQ(whole, portable) << "piece " << i << ", whole";
          ASSERT_EQ(piece_value(tree, i, input, Feed::OddBlocks, kernel), portable) << "piece " << i << ", odd blocks";
          values.push_back(whole);
        }
        ASSERT_EQ(hex_of(tree.combine(values)), hex_of(public_api(input)));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Blake3Tree, Blake3TreeKernels, testing::ValuesIn(kKernels), loomstave_test::kernel_name);

// --- the hasher's own contract ---

TEST(Blake3Tree, ValueLeavesTheHasherAsItWas) {
  const std::string input = patterned(2 * kMiB + 77);
  const Blake3Tree tree = Blake3Tree::plan(input.size(), 2);
  ASSERT_EQ(tree.pieces().size(), 2u);
  auto hasher = tree.hasher(0);
  EXPECT_EQ(hasher.remaining(), 2 * kMiB);
  hasher.update(std::string_view(input).substr(0, 5000));
  EXPECT_EQ(hasher.remaining(), 2 * kMiB - 5000);
  hasher.update(std::string_view(input).substr(5000, 2 * kMiB - 5000));
  EXPECT_EQ(hasher.remaining(), 0u);
  const ChainingValue first = hasher.value();
  EXPECT_EQ(hasher.value(), first);
  auto copy = hasher;
  EXPECT_EQ(copy.value(), first);
}

// A piece's value is a chaining value, not a digest: a one-piece plan is
// the only one whose value is the digest itself.
TEST(Blake3Tree, OnlyAOnePiecePlanGivesTheDigestAsItsValue) {
  const std::string input = patterned(kMiB);
  const Blake3Tree whole = Blake3Tree::plan(input.size(), 4);
  ASSERT_EQ(whole.pieces().size(), 1u);
  auto h = whole.hasher(0);
  h.update(input);
  EXPECT_EQ(hex_of(h.value().bytes), hex_of(public_api(input)));

  // The same bytes as the first piece of a longer input.
  const std::string longer = patterned(kMiB + 1);
  const Blake3Tree two = Blake3Tree::plan(longer.size(), 4);
  ASSERT_EQ(two.pieces().size(), 2u);
  auto first = two.hasher(0);
  first.update(std::string_view(longer).substr(0, kMiB));
  EXPECT_NE(hex_of(first.value().bytes), hex_of(public_api(input)));
}

// --- blake3_parallel ---

TEST(Blake3Parallel, MatchesThePublicApiOnAnyNumberOfThreads) {
  std::vector<std::uint64_t> sizes = {0, 1, 1025, kMiB, kMiB + 1, 9 * kMiB + 5};
  if (LOOMSTAVE_HEAVY_TESTS) sizes.push_back(64 * kMiB + 3);
  for (const std::uint64_t size : sizes) {
    const std::string input = patterned(size);
    const loomstave_doc::ByteView bytes(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    const std::string expected = hex_of(public_api(input));
    for (const std::size_t threads : {0, 1, 2, 3, 8, 64}) {
      EXPECT_EQ(hex_of(loomstave_doc::blake3_parallel(bytes, threads)), expected)
          << size << " bytes, " << threads << " threads";
    }
  }
}

#if LOOMSTAVE_HEAVY_TESTS
// In a child process: with the address space limited to a little more than
// it uses, no thread can start; exits 0 when blake3_parallel still gives
// `expected`, 1 when it does not, 2 when the limit cannot be set and 3 when
// a thread could start all the same.
[[noreturn]] void hash_with_no_room_for_threads(loomstave_doc::ByteView bytes, const HashBytes& expected) {
  long pages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  if (pages <= 0) std::_Exit(2);
  // Half a MiB more than in use now: less than any thread stack.
  const auto limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + 512 * kKiB;
  const rlimit as{limit, limit};
  if (setrlimit(RLIMIT_AS, &as) != 0) std::_Exit(2);
  try {
    std::thread probe([] {});
    probe.join();
    std::_Exit(3);
  } catch (const std::system_error&) {
  }
  std::_Exit(loomstave_doc::blake3_parallel(bytes, 8) == expected ? 0 : 1);
}

// With no room left for a thread's stack, std::thread cannot be created:
// blake3_parallel goes on with the calling thread alone. (Address-space
// limits break the sanitizers' runtimes, hence only in the plain build.)
TEST(Blake3Parallel, GoesOnAloneWhenNoThreadCanBeCreated) {
  const std::string input = patterned(9 * kMiB + 5);
  const loomstave_doc::ByteView bytes(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  const HashBytes expected = public_api(input);
  // A fresh process: this one keeps the stacks of the threads it has ended
  // for new ones, which a limit on the address space would not stop.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(hash_with_no_room_for_threads(bytes, expected), testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
