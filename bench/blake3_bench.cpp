// BLAKE3 over many short inputs, as `log` hashes manifest lines: the
// multi-input kernel against the library's public API one input at a time,
// and each kernel of blake3_many this machine runs.
//
// Lines are hashed in batches of 256, as the manifest scan cuts them. The
// "ManifestLines" set has the lengths of bench/manifest_gen's rows (about
// 330 to 470 bytes); "Mixed" spreads lengths over 0 to 1100 bytes, so every
// block count and a few two-chunk inputs occur.
#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "doc/hash.hpp"

namespace {

// Times the hashing of two fixed sets of random printable lines, one whole set per iteration.
// make_lines builds a set, an accessor keeps it for the rest of the program, and many and
// one_by_one walk it in steps of kBatch and end in count, so their rates compare directly. The
// benchmarks declared by macro name no kernel, while kRegistered adds one run for each kernel
// reported available.
constexpr std::size_t kLines = 4096;
// kLines must stay a multiple of this (4096 is 16 batches): the loops below take a full batch at
// every step and would read past the last view otherwise.
constexpr std::size_t kBatch = 256;

// The views point into text's buffer, so a copy of this struct would still refer to the original's
// characters. The accessors hand out references for that reason.
struct Lines {
  std::string text;
  std::vector<std::string_view> views;
  std::size_t bytes = 0;
};

Lines make_lines(std::size_t shortest, std::size_t longest) {
  Lines lines;
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  // A xorshift generator: a zero state would stay zero forever, so the seed must not be zero.
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::vector<std::size_t> sizes;
  // Both ends are included: for 330 and 470 the remainder is taken modulo 141, which adds 0 to
  // 140.
  for (std::size_t i = 0; i < kLines; ++i) sizes.push_back(shortest + next() % (longest - shortest + 1));
  for (const std::size_t size : sizes) {
    for (std::size_t k = 0; k < size; ++k) lines.text.push_back(static_cast<char>(' ' + next() % 95));
    lines.bytes += size;
  }
  // Views are cut only once the text is complete, because a growing string may move its buffer and
  // leave earlier views dangling.
  std::size_t at = 0;
  for (const std::size_t size : sizes) {
    lines.views.emplace_back(lines.text.data() + at, size);
    at += size;
  }
  return lines;
}

const Lines& manifest_lines() {
  static const Lines lines = make_lines(330, 470);
  return lines;
}

const Lines& mixed_lines() {
  static const Lines lines = make_lines(0, 1100);
  return lines;
}

void count(benchmark::State& state, const Lines& lines) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.views.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * lines.bytes));
}

template <class... Kernel>
void many(benchmark::State& state, const Lines& lines, Kernel... kernel) {
  std::array<loomstave_doc::HashBytes, kBatch> out;
  for (auto _ : state) {
    for (std::size_t at = 0; at < lines.views.size(); at += kBatch) {
      loomstave_doc::blake3_many(std::span(lines.views).subspan(at, kBatch), out, kernel...);
      // Exposing the pointer and then clobbering memory makes the compiler keep the writes to out,
      // which nothing else reads.
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
    }
  }
  count(state, lines);
}

void one_by_one(benchmark::State& state, const Lines& lines) {
  std::array<loomstave_doc::HashBytes, kBatch> out;
  for (auto _ : state) {
    for (std::size_t at = 0; at < lines.views.size(); at += kBatch) {
      for (std::size_t i = 0; i < kBatch; ++i) out[i] = loomstave_doc::blake3(lines.views[at + i]);
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
    }
  }
  count(state, lines);
}

void BM_Many_ManifestLines(benchmark::State& state) { many(state, manifest_lines()); }
void BM_OneByOne_ManifestLines(benchmark::State& state) { one_by_one(state, manifest_lines()); }
void BM_Many_Mixed(benchmark::State& state) { many(state, mixed_lines()); }
void BM_OneByOne_Mixed(benchmark::State& state) { one_by_one(state, mixed_lines()); }

using loomstave_doc::Blake3Kernel;

const struct {
  Blake3Kernel kernel;
  const char* name;
} kKernels[] = {
    {Blake3Kernel::Portable, "portable"}, {Blake3Kernel::Sse2, "SSE2"},     {Blake3Kernel::Sse41, "SSE41"},
    {Blake3Kernel::Avx2, "AVX2"},         {Blake3Kernel::Avx512, "AVX512"}, {Blake3Kernel::Neon, "NEON"},
};

// The initializer runs for its side effect, registering the benchmarks during static
// initialization; the value itself is not needed.
[[maybe_unused]] const bool kRegistered = [] {
  for (const auto& k : kKernels) {
    if (!loomstave_doc::blake3_kernel_available(k.kernel)) continue;
    const Blake3Kernel kernel = k.kernel;
    benchmark::RegisterBenchmark((std::string("BM_Kernel_ManifestLines/") + k.name).c_str(),
                                 [kernel](benchmark::State& state) { many(state, manifest_lines(), kernel); });
  }
  return true;
}();

}  // namespace

BENCHMARK(BM_Many_ManifestLines);
BENCHMARK(BM_OneByOne_ManifestLines);
BENCHMARK(BM_Many_Mixed);
BENCHMARK(BM_OneByOne_Mixed);
