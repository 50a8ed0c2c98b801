// read_document over a generated board of about 1 MB (7,000 entities),
// compact as the editor writes it and pretty-printed (white space before
// values takes the readers' slower branches).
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

// The board with a line break and indent after every comma and a space after
// every colon outside strings.
const std::string& spaced_board() {
  static const std::string json = [] {
    const std::string& compact = board();
    std::string out;
    out.reserve(compact.size() * 3 / 2);
    bool in_string = false;
    bool escaped = false;
    for (const char c : compact) {
      out += c;
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == ',') {
        out += "\n  ";
      } else if (c == ':') {
        out += ' ';
      }
    }
    return out;
  }();
  return json;
}

// 0: the board; 1: a tenth of it; 2: the board pretty-printed.
void BM_ReadDocument(benchmark::State& state) {
  const std::string& json = state.range(0) == 0 ? board() : state.range(0) == 1 ? small_board() : spaced_board();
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
BENCHMARK(BM_ReadDocument)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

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
