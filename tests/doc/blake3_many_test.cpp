// Every kernel of blake3_many against BLAKE3's public API (blake3_hasher),
// which hashes one input at a time: each length class, in batches of every
// size from one to one past the kernel's widest, and lengths interleaved.
#include <gtest/gtest.h>

#include "support/blake3_kernels.hpp"
#include "support/run.hpp"

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "blake3.h"
#include "doc/hash.hpp"

namespace {

using loomstave_doc::Blake3Kernel;
using loomstave_doc::HashBytes;

using loomstave_test::KernelCase;
using loomstave_test::kKernels;

HashBytes public_api(std::string_view input) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, input.data(), input.size());
  HashBytes out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

std::string hex_of(const HashBytes& bytes) { return loomstave_test::hex_of(bytes.data(), bytes.size()); }

// Bytes that differ between positions, so that a block or lane taken for
// another changes the digest.
std::string patterned(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 61 + i / 7919) & 0xff);
  return out;
}

class Blake3Kernels : public testing::TestWithParam<KernelCase> {
 protected:
  void SetUp() override {
    if (!loomstave_doc::blake3_kernel_available(GetParam().kernel)) {
      GTEST_SKIP() << "the " << GetParam().name << " kernel (" << loomstave_doc::blake3_kernel_lanes(GetParam().kernel)
                   << " lanes) is not in this build or not run by this machine";
    }
  }
};

TEST_P(Blake3Kernels, EveryLengthClassInEveryBatchSize) {
  const Blake3Kernel kernel = GetParam().kernel;
  const std::size_t widest = loomstave_doc::blake3_kernel_lanes(kernel);
  ASSERT_GE(widest, 1u);
  // Lengths around the block and chunk edges, and one of several MiB. The
  // inputs of a batch are views into one text at consecutive offsets: the
  // same length, different bytes in every lane.
  const std::size_t lengths[] = {0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 4097, (3u << 20) + 5};
  for (const std::size_t length : lengths) {
    const std::string text = patterned(length + widest + 1);
    std::vector<std::string_view> inputs;
    std::vector<HashBytes> expected;
    for (std::size_t lane = 0; lane <= widest; ++lane) {
      inputs.push_back(std::string_view(text).substr(lane, length));
      expected.push_back(public_api(inputs.back()));
    }
    for (std::size_t batch = 1; batch <= widest + 1; ++batch) {
      std::vector<HashBytes> out(batch);
      loomstave_doc::blake3_many(std::span(inputs.data(), batch), out, kernel);
      for (std::size_t i = 0; i < batch; ++i) {
        ASSERT_EQ(hex_of(out[i]), hex_of(expected[i])) << "length " << length << ", batch " << batch << ", input " << i;
      }
    }
  }
}

TEST_P(Blake3Kernels, InterleavedLengthsInOneCall) {
  // Every length from 0 to past the second chunk in one call, in an order
  // that interleaves the block counts: groups fill and flush out of input
  // order, and the last blocks of several groups share the final lanes.
  std::vector<std::string> texts;
  for (std::size_t round = 0; round < 3; ++round) {
    for (std::size_t n = 0; n <= 1100; ++n) {
      const std::size_t length = (n * 389 + round * 17) % 1101;
      std::string text = patterned(length + round + 1).substr(round + 1);
      texts.push_back(std::move(text));
    }
  }
  std::vector<std::string_view> inputs(texts.begin(), texts.end());
  std::vector<HashBytes> out(inputs.size());
  loomstave_doc::blake3_many(inputs, out, GetParam().kernel);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    ASSERT_EQ(hex_of(out[i]), hex_of(public_api(inputs[i]))) << "input " << i << ", length " << inputs[i].size();
  }
}

// A kernel wrongly taken for unavailable would be skipped above and never
// run: the widest one available must be as wide as the library's own
// dispatcher finds this machine.
TEST(Blake3, WidestKernelAgreesWithTheLibrarysDispatch) {
  std::size_t widest = 0;
  for (const auto& k : kKernels) {
    if (loomstave_doc::blake3_kernel_available(k.kernel))
      widest = std::max(widest, loomstave_doc::blake3_kernel_lanes(k.kernel));
  }
  EXPECT_EQ(widest, loomstave_doc::blake3_simd_degree());
}

INSTANTIATE_TEST_SUITE_P(Blake3, Blake3Kernels, testing::ValuesIn(kKernels), loomstave_test::kernel_name);

}  // namespace
