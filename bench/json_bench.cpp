// The JSON reader on a generated diagram document of about 1 MB: validating
// skip (the floor of every typed read), the typed calls the document and
// manifest readers make (key, string, number, peek, element), and the generic
// value tree.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/value.hpp"

namespace {

// A deterministic document shaped like the editor's: blocks with titles and
// pins, routes with waypoints, labels, texts with non-ASCII prose, images and
// one embedded SVG asset.
std::string diagram(std::size_t target) {
  std::uint64_t seed = 0x9e3779b97f4a7c15u;
  auto next = [&seed](std::uint64_t mod) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    // The result is signed so that callers can subtract from it: next(2000) - 1000 gives -1000 to
    // 999, where unsigned arithmetic would wrap.
    return static_cast<long long>(seed % mod);
  };
  const std::string hash = "3f9a0c5e7b1d2f4a6c8e0b2d4f6a8c0e1b3d5f7a9c1e3b5d7f9a1c3e5b7d9f1a";
  std::string blocks, pins, routes, labels, texts, images;
  std::size_t id = 1;
  // Puts a comma before every member but the first, so the lists can be set between braces as they
  // are.
  auto sep = [](std::string& s) {
    if (!s.empty()) s += ',';
  };
  // The size is tested once per block and covers only these six lists, so the finished document
  // exceeds target by the last round, the outer members and the embedded asset.
  while (blocks.size() + pins.size() + routes.size() + labels.size() + texts.size() + images.size() < target) {
    const std::size_t b = id;
    sep(blocks);
    // The parents form a chain: b2 names b1, b3 names b2, and b1 names b0. Every seventh block
    // refers to the asset embedded at the end, the others to a string of 64 zeros.
    blocks += "\"b" + std::to_string(b) + "\":{\"rect\":{\"top_left\":{\"x\":" + std::to_string(next(2000) - 1000) +
              ",\"y\":" + std::to_string(next(2000) - 1000) + "},\"size\":{\"w\":" + std::to_string(next(40) + 4) +
              ",\"h\":" + std::to_string(next(30) + 4) + "}},\"title\":{\"name\":\"Block " + std::to_string(b) +
              " — controller\",\"side\":\"Top\"},\"role\":\"Accent" + std::to_string(next(9)) +
              "\",\"icon\":{\"hash\":\"" + (b % 7 == 0 ? hash : std::string(64, '0')) +
              "\",\"rect\":{\"top_left\":{\"x\":1024,\"y\":-2048},\"size\":{\"w\":65536,\"h\":65536}}},\"parent\":\"b" +
              std::to_string(b > 1 ? b - 1 : 0) + "\"}";
    for (int k = 0; k < 4; ++k) {
      sep(pins);
      // Numbering from id * 4 gives each block four pin numbers of its own: block 1 has p4 to p7,
      // block 2 has p8 to p11.
      pins += "\"p" + std::to_string(id * 4 + static_cast<std::size_t>(k)) + "\":{\"owner\":\"b" + std::to_string(b) +
              "\",\"name\":\"pin_" + std::to_string(k) + "\",\"slot\":{\"side\":\"" + (k % 2 ? "East" : "West") +
              "\",\"offset\":" + std::to_string(next(30)) + "},\"dir\":\"" +
              (k == 0   ? "Input"
               : k == 1 ? "Output"
                        : "InOut") +
              "\",\"accent\":\"Accent2\",\"label\":\"\"}";
    }
    sep(routes);
    // A route runs from the block's first pin to the second pin of the next block, for example
    // from p4 to p9 for block 1.
    routes += "\"r" + std::to_string(b) + "\":{\"from\":\"p" + std::to_string(id * 4) + "\",\"to\":\"p" +
              std::to_string(id * 4 + 5) + "\",\"waypoints\":[";
    for (int k = 0; k < 5; ++k) {
      if (k) routes += ',';
      routes += "{\"x\":" + std::to_string(next(4000) - 2000) + ",\"y\":" + std::to_string(next(4000) - 2000) + "}";
    }
    routes += "],\"role\":\"Accent0\"}";
    sep(labels);
    // The escaped quotes make the string reader handle escapes, and the offsets give the number
    // reader a sign and fractions.
    labels += "\"l" + std::to_string(b) + "\":{\"route\":\"r" + std::to_string(b) + "\",\"text\":\"data bus \\\"" +
              std::to_string(b) + "\\\"\",\"at\":" + std::to_string(next(1 << 20)) +
              ",\"offset\":{\"x\":-12.5,\"y\":3.25},\"side\":\"Bottom\"}";
    if (b % 3 == 0) {
      sep(texts);
      // The doubled backslashes leave \n and \t as JSON escapes in the document; raw control
      // characters are not allowed inside a JSON string.
      texts += "\"t" + std::to_string(b) +
               "\":{\"at\":{\"x\":10,\"y\":20},\"body\":\"Hinweis: Größe prüfen — 注意事项\\nline two\\tend\","
               "\"role\":\"Accent1\"}";
    }
    if (b % 5 == 0) {
      sep(images);
      images += "\"i" + std::to_string(b) + "\":{\"hash\":\"" + hash +
                "\",\"rect\":{\"top_left\":{\"x\":0,\"y\":0},\"size\":{\"w\":131072,\"h\":98304}}}";
    }
    ++id;
  }
  // One long string without escapes: 80 characters, then pieces of 40 until it holds at least
  // 16384, which ends at 16400.
  std::string svg = "PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciIHZpZXdCb3g9IjAgMCAxMCAxMCI+";
  while (svg.size() < 16384) svg += "PHJlY3Qgd2lkdGg9IjEwIiBoZWlnaHQ9IjEwIi8+";
  return "{\"version\":3,\"name\":\"benchmark board\",\"top\":\"b1\",\"blocks\":{" + blocks + "},\"pins\":{" + pins +
         "},\"routes\":{" + routes + "},\"route_labels\":{" + labels + "},\"texts\":{" + texts + "},\"areas\":{}" +
         ",\"images\":{" + images + "},\"assets\":{\"" + hash + "\":{\"svg\":\"" + svg + "\"}}}";
}

const std::string& document() {
  // Built on the first call and then shared. The benchmarks fetch it before their timed loops, so
  // generating it is not measured.
  static const std::string text = diagram(1 << 20);
  return text;
}

void BM_ReaderSkip(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    // A reader moves forward through its text, so each pass needs a new one at the start of the
    // document.
    loomstave_json::Reader reader(text);
    auto st = reader.skip();
    if (!st || !reader.finish()) state.SkipWithError("document rejected");
    benchmark::DoNotOptimize(reader.offset());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  state.counters["document_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReaderSkip);

// Reads every value through the typed calls, choosing one by peek() as the
// document model's readers do for their variant fields.
bool typed_walk(loomstave_json::Reader& r, std::string& scratch, std::uint64_t& sink) {
  // peek() only selects the branch; the value is still there for the matching typed call to read.
  auto t = r.peek();
  if (!t) return false;
  switch (*t) {
    case loomstave_json::Type::Object: {
      if (!r.begin_object()) return false;
      for (;;) {
        // The result has two layers: an empty outer one is an error, while an empty inner one
        // marks the end of the object. element() below is read the same way.
        auto k = r.key(scratch);
        if (!k) return false;
        if (!*k) return true;
        // The length is taken before descending, because the nested reads are given the same
        // scratch buffer.
        sink += (*k)->size();
        if (!typed_walk(r, scratch, sink)) return false;
      }
    }
    case loomstave_json::Type::Array: {
      if (!r.begin_array()) return false;
      for (;;) {
        auto e = r.element();
        if (!e) return false;
        if (!*e) return true;
        if (!typed_walk(r, scratch, sink)) return false;
      }
    }
    case loomstave_json::Type::Number: {
      auto n = r.number("a number");
      if (!n) return false;
      sink += n->u;
      return true;
    }
    case loomstave_json::Type::String: {
      auto s = r.string(scratch);
      if (!s) return false;
      sink += s->size();
      return true;
    }
    case loomstave_json::Type::Bool: {
      auto b = r.boolean();
      if (!b) return false;
      sink += *b ? 1u : 0u;
      return true;
    }
    case loomstave_json::Type::Null: {
      auto v = r.null_if_present();
      return v.has_value();
    }
  }
  return false;
}

void BM_TypedWalk(benchmark::State& state) {
  const std::string& text = document();
  // The scratch string lives outside the loop so that any capacity it gains is kept for later
  // iterations instead of being allocated again.
  std::string scratch;
  for (auto _ : state) {
    loomstave_json::Reader reader(text);
    std::uint64_t sink = 0;
    // typed_walk returns after one complete value, so finish() is still needed to settle the end
    // of the input.
    if (!typed_walk(reader, scratch, sink) || !reader.finish()) state.SkipWithError("document rejected");
    benchmark::DoNotOptimize(sink);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_TypedWalk);

// A manifest row as the row reader meets it: keys dispatched by name, typed
// reads of known members (integers, strings, a nested object, floats,
// arrays of strings).
const std::string kRowHash = "9a0f6e1c3b2d4f5a69788796a5b4c3d2e1f0112233445566778899aabbccddee";
// kRowHash must stay defined above this line: globals in one file are initialized from top to
// bottom, and this one copies its characters.
const std::string kRow =
    R"({"author":{"id":"u-5f3a9c","name":"Ana Lima"},"camera":{"x":-412.5,"y":187.25,"zoom":1.5},"hash":")" + kRowHash +
    R"(","kind":"edit","label":"move pump block and reroute feed","parent":")" + kRowHash +
    R"(","rev":48213,"scope":["b12","b40"],"touched":["block b12","pin p301","route r77"],"wall_time":1709647629000})";

// Reads an array whose elements must all be strings. It returns true at the closing bracket and
// false at the first error, with the lengths read so far already added to sink.
bool read_strings(loomstave_json::Reader& r, std::string& scratch, std::uint64_t& sink) {
  if (!r.begin_array()) return false;
  for (;;) {
    auto e = r.element();
    if (!e) return false;
    if (!*e) return true;
    auto s = r.string(scratch);
    if (!s) return false;
    sink += s->size();
  }
}

// Reads one row, choosing the typed call by member name, and succeeds only if finish() also
// accepts the end of the line. The lengths and numbers added to sink give the optimizer a result
// that depends on the reads.
bool read_row(std::string_view line, std::string& scratch, std::uint64_t& sink) {
  loomstave_json::Reader r(line);
  if (!r.begin_object()) return false;
  for (;;) {
    auto k = r.key(scratch);
    if (!k) return false;
    if (!*k) break;
    const std::string_view name = **k;
    if (name == "rev" || name == "wall_time") {
      auto v = r.u64();
      if (!v) return false;
      sink += *v;
    } else if (name == "author" || name == "camera") {
      // Both nested objects share this loop: camera's members are read as floating-point numbers,
      // author's as strings.
      if (!r.begin_object()) return false;
      for (;;) {
        auto m = r.key(scratch);
        if (!m) return false;
        if (!*m) break;
        if (name == "camera") {
          auto f = r.f64("f32");
          if (!f) return false;
          sink += static_cast<std::uint64_t>(*f);
        } else {
          auto s = r.string(scratch);
          if (!s) return false;
          sink += s->size();
        }
      }
    } else if (name == "scope" || name == "touched") {
      if (!read_strings(r, scratch, sink)) return false;
    } else {
      // Every other name is read as a string, which fits hash, kind, label and parent in kRow. A
      // new member of another type needs a branch of its own above.
      auto s = r.string(scratch);
      if (!s) return false;
      sink += s->size();
    }
  }
  return r.finish().has_value();
}

void BM_TypedRow(benchmark::State& state) {
  std::string scratch;
  for (auto _ : state) {
    std::uint64_t sink = 0;
    if (!read_row(kRow, scratch, sink)) state.SkipWithError("row rejected");
    benchmark::DoNotOptimize(sink);
  }
  // One row is read per iteration, so the item rate is rows per second.
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kRow.size()));
}
BENCHMARK(BM_TypedRow);

void BM_ValueTree(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    // The tree is destroyed at the end of each iteration, so the time covers freeing it as well as
    // building it.
    auto value = loomstave_json::parse(text);
    if (!value) state.SkipWithError("document rejected");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ValueTree);

}  // namespace
