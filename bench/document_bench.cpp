// read_document over a generated board of about 1 MB (7,000 entities).
#include <benchmark/benchmark.h>

#include <cstdio>

#include "../tests/support/document_gen.hpp"
#include "doc/document.hpp"

namespace {

const std::string& board() {
  static const std::string json = loomstave_test::generate_document({}).json;
  return json;
}

// A tenth of the board: fits the L2 cache with everything read from it.
const std::string& small_board() {
  static const std::string json = [] {
    loomstave_test::DocumentShape shape;
    shape.entities = 700;
    return loomstave_test::generate_document(shape).json;
  }();
  return json;
}

void BM_ReadDocument(benchmark::State& state) {
  const std::string& json = state.range(0) == 0 ? board() : small_board();
  for (auto _ : state) {
    auto doc = loomstave_doc::read_document(json);
    if (!doc) {
      state.SkipWithError(doc.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
  state.counters["bytes"] = static_cast<double>(json.size());
}
BENCHMARK(BM_ReadDocument)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The reader alone (validating every byte, keeping nothing): the floor.
void BM_SkipDocument(benchmark::State& state) {
  const std::string& json = board();
  for (auto _ : state) {
    loomstave_json::Reader reader(json);
    auto s = reader.skip();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_SkipDocument)->Unit(benchmark::kMillisecond);

}  // namespace
