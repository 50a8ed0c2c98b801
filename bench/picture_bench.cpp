// Drawing a picture against reading the document it draws: read_document
// and loomstave_picture::draw over two boards of 10,000: a generated one of
// 10,000 entities of every kind, and 10,000 blocks with their pins and
// routes (30,000 entities). The SVG's size is the counter svg_bytes.
#include <benchmark/benchmark.h>

#include <string>

#include "../tests/support/document_gen.hpp"
#include "doc/document.hpp"
#include "picture/picture.hpp"

namespace {

const std::string& board(std::int64_t which) {
  static const std::string generated = loomstave_test::generate_document({.entities = 10000}).json;
  static const std::string blocks = loomstave_test::blocks_with_pins_and_routes(10000);
  return which == 0 ? generated : blocks;
}

void BM_ReadDocument(benchmark::State& state) {
  const std::string& json = board(state.range(0));
  for (auto _ : state) {
    auto d = loomstave_doc::read_document(json);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}

void BM_DrawPicture(benchmark::State& state) {
  const auto d = loomstave_doc::read_document(board(state.range(0)));
  if (!d) {
    state.SkipWithError("the board does not read");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto picture = loomstave_picture::draw(*d, {});
    bytes = picture.svg.size();
    benchmark::DoNotOptimize(picture);
  }
  state.counters["svg_bytes"] = static_cast<double>(bytes);
}

// 0: the generated board; 1: the blocks with their pins and routes.
BENCHMARK(BM_ReadDocument)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawPicture)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
