// The JSON reader on a generated diagram document of about 1 MB: validating
// skip (the floor of every typed read) and the generic value tree.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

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
    return static_cast<long long>(seed % mod);
  };
  const std::string hash = "3f9a0c5e7b1d2f4a6c8e0b2d4f6a8c0e1b3d5f7a9c1e3b5d7f9a1c3e5b7d9f1a";
  std::string blocks, pins, routes, labels, texts, images;
  std::size_t id = 1;
  auto sep = [](std::string& s) {
    if (!s.empty()) s += ',';
  };
  while (blocks.size() + pins.size() + routes.size() + labels.size() + texts.size() + images.size() < target) {
    const std::size_t b = id;
    sep(blocks);
    blocks += "\"b" + std::to_string(b) + "\":{\"rect\":{\"top_left\":{\"x\":" + std::to_string(next(2000) - 1000) +
              ",\"y\":" + std::to_string(next(2000) - 1000) + "},\"size\":{\"w\":" + std::to_string(next(40) + 4) +
              ",\"h\":" + std::to_string(next(30) + 4) + "}},\"title\":{\"name\":\"Block " + std::to_string(b) +
              " — controller\",\"side\":\"Top\"},\"role\":\"Accent" + std::to_string(next(9)) +
              "\",\"icon\":{\"hash\":\"" + (b % 7 == 0 ? hash : std::string(64, '0')) +
              "\",\"rect\":{\"top_left\":{\"x\":1024,\"y\":-2048},\"size\":{\"w\":65536,\"h\":65536}}},\"parent\":\"b" +
              std::to_string(b > 1 ? b - 1 : 0) + "\"}";
    for (int k = 0; k < 4; ++k) {
      sep(pins);
      pins += "\"p" + std::to_string(id * 4 + static_cast<std::size_t>(k)) + "\":{\"owner\":\"b" + std::to_string(b) +
              "\",\"name\":\"pin_" + std::to_string(k) + "\",\"slot\":{\"side\":\"" + (k % 2 ? "East" : "West") +
              "\",\"offset\":" + std::to_string(next(30)) + "},\"dir\":\"" +
              (k == 0 ? "Input" : k == 1 ? "Output" : "InOut") + "\",\"accent\":\"Accent2\",\"label\":\"\"}";
    }
    sep(routes);
    routes += "\"r" + std::to_string(b) + "\":{\"from\":\"p" + std::to_string(id * 4) + "\",\"to\":\"p" +
              std::to_string(id * 4 + 5) + "\",\"waypoints\":[";
    for (int k = 0; k < 5; ++k) {
      if (k) routes += ',';
      routes += "{\"x\":" + std::to_string(next(4000) - 2000) + ",\"y\":" + std::to_string(next(4000) - 2000) + "}";
    }
    routes += "],\"role\":\"Accent0\"}";
    sep(labels);
    labels += "\"l" + std::to_string(b) + "\":{\"route\":\"r" + std::to_string(b) +
              "\",\"text\":\"data bus \\\"" + std::to_string(b) + "\\\"\",\"at\":" + std::to_string(next(1 << 20)) +
              ",\"offset\":{\"x\":-12.5,\"y\":3.25},\"side\":\"Bottom\"}";
    if (b % 3 == 0) {
      sep(texts);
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
  std::string svg = "PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciIHZpZXdCb3g9IjAgMCAxMCAxMCI+";
  while (svg.size() < 16384) svg += "PHJlY3Qgd2lkdGg9IjEwIiBoZWlnaHQ9IjEwIi8+";
  return "{\"version\":3,\"name\":\"benchmark board\",\"top\":\"b1\",\"blocks\":{" + blocks + "},\"pins\":{" + pins +
         "},\"routes\":{" + routes + "},\"route_labels\":{" + labels + "},\"texts\":{" + texts + "},\"areas\":{}" +
         ",\"images\":{" + images + "},\"assets\":{\"" + hash + "\":{\"svg\":\"" + svg + "\"}}}";
}

const std::string& document() {
  static const std::string text = diagram(1 << 20);
  return text;
}

void BM_ReaderSkip(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    loomstave_json::Reader reader(text);
    auto st = reader.skip();
    if (!st || !reader.finish()) state.SkipWithError("document rejected");
    benchmark::DoNotOptimize(reader.offset());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  state.counters["document_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReaderSkip);

void BM_ValueTree(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto value = loomstave_json::parse(text);
    if (!value) state.SkipWithError("document rejected");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ValueTree);

}  // namespace
