// BLAKE3 of one long input (1 GiB in memory, as a huge rev file would be
// read): the library's public API on one thread against blake3_parallel,
// a Blake3Tree whose pieces are hashed on 1, 2, 4 and 8 threads. The tree on
// one thread shows what cutting the input costs; the rest how it scales.
// "StreamedPieces" feeds each piece in 64 KiB blocks, as a reader hands over
// what it has read, on one thread.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "doc/hash.hpp"

namespace {

constexpr std::size_t kInput = std::size_t{1} << 30;
constexpr std::size_t kBlock = 64 * 1024;

const loomstave_doc::Bytes& input() {
  static const loomstave_doc::Bytes bytes = [] {
    loomstave_doc::Bytes out(kInput);
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (std::size_t i = 0; i < out.size(); i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      for (std::size_t k = 0; k < 8; ++k) out[i + k] = static_cast<std::uint8_t>(state >> (8 * k));
    }
    return out;
  }();
  return bytes;
}

void count(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kInput));
}

void BM_PublicApi(benchmark::State& state) {
  const auto& bytes = input();
  for (auto _ : state) benchmark::DoNotOptimize(loomstave_doc::blake3(loomstave_doc::ByteView(bytes)));
  count(state);
}

void BM_Tree(benchmark::State& state) {
  const auto& bytes = input();
  const auto threads = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(loomstave_doc::blake3_parallel(bytes, threads));
  count(state);
}

void BM_Tree_StreamedPieces(benchmark::State& state) {
  const auto& bytes = input();
  for (auto _ : state) {
    const auto tree = loomstave_doc::Blake3Tree::plan(bytes.size(), 4);
    std::vector<loomstave_doc::ChainingValue> values;
    for (std::size_t i = 0; i < tree.pieces().size(); ++i) {
      const auto piece = tree.pieces()[i];
      auto hasher = tree.hasher(i);
      for (std::size_t at = 0; at < piece.length; at += kBlock)
        hasher.update(loomstave_doc::ByteView(bytes).subspan(piece.offset + at, kBlock));
      values.push_back(hasher.value());
    }
    benchmark::DoNotOptimize(tree.combine(values));
  }
  count(state);
}

}  // namespace

BENCHMARK(BM_PublicApi)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Tree)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Tree_StreamedPieces)->Unit(benchmark::kMillisecond)->UseRealTime();
