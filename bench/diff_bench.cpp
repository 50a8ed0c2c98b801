// The comparison of two documents against reading them: two generated boards
// of 10,000 entities, the second a copy of the first with about a hundred
// random edits (fields changed, entities added and removed, the title,
// artwork), both written as the editor writes them. The comparison should
// cost a small fraction of the two reads that come before it.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>

#include "doc/diff.hpp"
#include "doc/document.hpp"
#include "support/document_gen.hpp"
#include "support/document_tree.hpp"

namespace {

namespace tree = loomstave_test::doc_tree;

struct Pair {
  std::string a;
  std::string b;
};

const Pair& boards() {
  static const Pair pair = [] {
    loomstave_test::DocumentShape shape;
    shape.entities = 10000;
    Pair p;
    p.a = loomstave_test::generate_document(shape).json;
    auto model = tree::model_of(p.a);
    tree::Random rnd(11);
    for (int i = 0; i < 100; ++i) tree::edit(*model, rnd);
    p.b = tree::write(*model, rnd, {.plain = true});
    return p;
  }();
  return pair;
}

loomstave_doc::Document read(const std::string& json) {
  auto doc = loomstave_doc::read_document(json);
  return doc ? std::move(*doc) : loomstave_doc::Document::empty();
}

// Both documents read, as a diff of two revs reads them.
void BM_ReadBoth(benchmark::State& state) {
  const Pair& p = boards();
  for (auto _ : state) {
    auto a = loomstave_doc::read_document(p.a);
    auto b = loomstave_doc::read_document(p.b);
    if (!a || !b) {
      state.SkipWithError("a board did not read");
      return;
    }
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (p.a.size() + p.b.size())));
}
BENCHMARK(BM_ReadBoth)->Unit(benchmark::kMicrosecond);

// The comparison alone.
void BM_Compare(benchmark::State& state) {
  const Pair& p = boards();
  const auto a = read(p.a);
  const auto b = read(p.b);
  std::size_t found = 0;
  for (auto _ : state) {
    auto changes = loomstave_doc::diff::changes(a, b);
    found = changes.size();
    benchmark::DoNotOptimize(changes);
  }
  state.counters["changes"] = static_cast<double>(found);
  state.counters["entities"] =
      static_cast<double>(a.content().blocks.size() + a.content().pins.size() + a.content().routes.size() +
                          a.content().route_labels.size() + a.content().texts.size() + a.content().areas.size() +
                          a.content().images.size());
}
BENCHMARK(BM_Compare)->Unit(benchmark::kMicrosecond);

// A board against itself read a second time: every entity looked into, none
// different (the most work per entity the merge does without output).
void BM_CompareUnchanged(benchmark::State& state) {
  const Pair& p = boards();
  const auto a = read(p.a);
  const auto again = read(p.a);
  for (auto _ : state) {
    auto changes = loomstave_doc::diff::changes(a, again);
    benchmark::DoNotOptimize(changes);
  }
}
BENCHMARK(BM_CompareUnchanged)->Unit(benchmark::kMicrosecond);

// The comparison and its text and JSON lines.
void BM_CompareAndWrite(benchmark::State& state) {
  const Pair& p = boards();
  const auto a = read(p.a);
  const auto b = read(p.b);
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& c : loomstave_doc::diff::changes(a, b))
      bytes += loomstave_doc::diff::line(c).size() + loomstave_doc::diff::json_line(c).size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_CompareAndWrite)->Unit(benchmark::kMicrosecond);

}  // namespace
