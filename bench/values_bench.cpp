// Manifest rows: reading a line, its digest as written, and the canonical
// writers. Figures are rows (or writes) per second on one core.
#include <benchmark/benchmark.h>

#include <string>

#include "json/value.hpp"
#include "store/manifest/record.hpp"

namespace {

namespace store = loomstave_store;

const std::string kHash = "9a0f6e1c3b2d4f5a69788796a5b4c3d2e1f0112233445566778899aabbccddee";
const std::string kParent = "4fa474606cf2e61923c77f477afd727ebd53b337b33bade1f2ec1364a7d544b6";

// A typical edit row in canonical form.
const std::string kCanonical =
    R"({"author":{"id":"u-5f3a9c","name":"Ana Lima"},"camera":{"x":-412.5,"y":187.25,"zoom":1.5},"hash":")" + kHash +
    R"(","kind":"edit","label":"move pump block and reroute feed","parent":")" + kParent +
    R"(","rev":48213,"scope":["b12","b40"],"touched":["block b12","pin p301","route r77"],"wall_time":1709647629000})";

// The same row as an editor might spell it: another member order, spaces,
// short float forms.
const std::string kEditor =
    R"({"rev": 48213, "kind": "edit", "wall_time": 1709647629000, "author": {"name": "Ana Lima", "id": "u-5f3a9c"}, )"
    R"("label": "move pump block and reroute feed", "scope": ["b12", "b40"], )"
    R"("camera": {"x": -412.5, "y": 187.25, "zoom": 1.5}, "touched": ["block b12", "pin p301", "route r77"], )"
    R"("hash": ")" +
    kHash + R"(", "parent": ")" + kParent + R"("})";

// The manifest walk's route: the reader tells how the line is spelled, and the
// digest is made with that.
void read_and_digest(benchmark::State& state, const std::string& line) {
  if (!store::read_row(line)) {
    state.SkipWithError("the bench line does not read as a row");
    return;
  }
  store::RowReader reader;
  store::Row row;
  for (auto _ : state) {
    auto spelling = reader.read(line, row);
    auto digest = reader.digest_as_written(row, *spelling, line);
    benchmark::DoNotOptimize(digest);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}

void BM_RowReadAndDigest_Canonical(benchmark::State& state) { read_and_digest(state, kCanonical); }
void BM_RowReadAndDigest_Editor(benchmark::State& state) { read_and_digest(state, kEditor); }

void BM_RowRead(benchmark::State& state) {
  for (auto _ : state) {
    auto row = store::read_row(kCanonical);
    benchmark::DoNotOptimize(row);
  }
  state.SetItemsProcessed(state.iterations());
}

// The general reader alone, which read_row leaves for lines in no spelling
// its shortcuts know.
void BM_RowReadGenerally(benchmark::State& state) {
  for (auto _ : state) {
    auto row = store::read_row_by_general_reader(kCanonical);
    benchmark::DoNotOptimize(row);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RowRead_Editor(benchmark::State& state) {
  for (auto _ : state) {
    auto row = store::read_row(kEditor);
    benchmark::DoNotOptimize(row);
  }
  state.SetItemsProcessed(state.iterations());
}

// A digest with nothing remembered: the line is looked at afresh.
void BM_DigestAsWritten_Canonical_Cold(benchmark::State& state) {
  const auto row = *store::read_row(kCanonical);
  (void)store::read_row(kEditor);
  for (auto _ : state) {
    auto digest = store::digest_as_written(row, kCanonical);
    benchmark::DoNotOptimize(digest);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DigestAsWritten_Editor(benchmark::State& state) {
  store::RowReader reader;
  store::Row row;
  const auto spelling = *reader.read(kEditor, row);
  for (auto _ : state) {
    auto digest = reader.digest_as_written(row, spelling, kEditor);
    benchmark::DoNotOptimize(digest);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CanonicalBytes(benchmark::State& state) {
  const auto row = *store::read_row(kCanonical);
  for (auto _ : state) {
    auto bytes = store::canonical_bytes(row);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AppendCanonicalBytes(benchmark::State& state) {
  const auto row = *store::read_row(kCanonical);
  std::string out;
  for (auto _ : state) {
    out.clear();
    store::append_canonical_bytes(row, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_WriteCanonical_Value(benchmark::State& state) {
  const auto value = *loomstave_json::parse(kEditor);
  std::string out;
  for (auto _ : state) {
    out.clear();
    store::write_canonical(value, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// The hashing share of a digest: BLAKE3 of one canonical line.
void BM_Blake3_Line(benchmark::State& state) {
  for (auto _ : state) {
    auto digest = store::Digest::of(std::string_view(kCanonical));
    benchmark::DoNotOptimize(digest);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kCanonical.size()));
}

}  // namespace

BENCHMARK(BM_Blake3_Line);
BENCHMARK(BM_RowReadAndDigest_Canonical);
BENCHMARK(BM_RowReadAndDigest_Editor);
BENCHMARK(BM_RowRead);
BENCHMARK(BM_DigestAsWritten_Editor);
BENCHMARK(BM_RowReadGenerally);
BENCHMARK(BM_RowRead_Editor);
BENCHMARK(BM_DigestAsWritten_Canonical_Cold);
BENCHMARK(BM_CanonicalBytes);
BENCHMARK(BM_AppendCanonicalBytes);
BENCHMARK(BM_WriteCanonical_Value);
