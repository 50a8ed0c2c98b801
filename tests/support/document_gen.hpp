// A generator of realistic diagram documents, as the editor writes them, for
// tests and benchmarks: every entity kind, nested blocks, pins on both edges,
// routes with waypoints, labels, texts with escapes and non-ASCII letters, and
// embedded SVG and PNG artwork. Deterministic for a given seed.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "doc/hash.hpp"

namespace loomstave_test {

// One seed starts a single random stream that the sections of the document draw from one after
// another, so changing the number of entities or artworks also changes the values in sections that
// come later, not just their length.
struct DocumentShape {
  std::size_t entities = 7000;  // all kinds together
  std::uint64_t seed = 1;
  std::size_t artworks = 6;   // distinct pieces of artwork placed
  // Switching this off leaves the rest of the document as it was: the pieces are still generated
  // and hashed, and the assets section comes last and draws nothing from the random stream.
  bool embed_artwork = true;  // whether the document's assets map carries them
};

struct GeneratedArtwork {
  loomstave_doc::Hash<loomstave_doc::AssetKind> hash;
  loomstave_doc::Asset asset;
};

struct GeneratedDocument {
  std::string json;
  // Per kind, in the order blocks, pins, routes, route labels, texts, areas,
  // images: how many entities and the highest identifier number.
  std::array<std::size_t, 7> counts{};
  // Numbers are handed out as 2, 4, 6, ..., so this is twice the count, or 0 for a kind without
  // entities.
  std::array<std::uint32_t, 7> highest{};
  // Every piece generated, ascending by hash. Images place them in turn, so all
  // are placed once there are at least as many images as pieces.
  std::vector<GeneratedArtwork> artwork;
};

namespace document_gen_detail {

// splitmix64: small, fast and good enough for fixtures.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  // The state advances by an odd constant modulo 2^64, so it visits every 64-bit value before
  // repeating, and seed 0 works like any other. The shifts and multiplications then scatter the
  // bits of a copy, leaving the state itself a plain counter.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // `n` must not be 0, since the remainder would be undefined; callers with a possibly empty range
  // check first. The result is 0 to n - 1.
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
  // Both ends are included: between(-999, 999) takes below(1999), 0 to 1998, and shifts it down by
  // 999. `hi` must not be less than `lo`, and hi - lo + 1 must fit in 32 signed bits.
  std::int32_t between(std::int32_t lo, std::int32_t hi) {
    return lo + static_cast<std::int32_t>(below(static_cast<std::uint32_t>(hi - lo + 1)));
  }
  // Takes one draw whatever the outcome; 0 is never true and 100 always is.
  bool chance(std::uint32_t percent) { return below(100) < percent; }

 private:
  std::uint64_t state_;
};

// Standard alphabet with padding. A lone byte 0x4D becomes v = 0x4D0000, whose top two groups of
// six bits are 19 and 16, giving "TQ==".
inline std::string base64(const loomstave_doc::Bytes& bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 3 <= size because size - 3 would wrap round to a huge unsigned number for
  // inputs shorter than three bytes.
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (bytes.size() - i == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// JSON string escaping for the texts we generate.
inline void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      // Bytes of multi-byte UTF-8 letters pass through unchanged. So would control characters
      // other than newline and tab, which JSON forbids inside strings, so texts given to this
      // function must not contain them.
      default: out += c;
    }
  }
  out += '"';
}

// The lengths of these tables are repeated as literals where they are indexed, such as
// PIN_NAMES[rnd.below(12)]. Shortening a table means lowering its literal too, or the unchecked
// index runs past the end; entries added without raising it are not picked.
inline constexpr std::array<std::string_view, 12> PIN_NAMES = {"clk", "rst_n", "data_in", "data_out", "addr", "we",
                                                               "re",  "irq",   "sda",     "scl",      "tx",   "rx"};
inline constexpr std::array<std::string_view, 8> BLOCK_NAMES = {
    "CPU", "Memory controller", "UART", "DMA", "Clock tree", "Décodeur", "PLL", "Bus bridge"};
inline constexpr std::array<std::string_view, 6> TYPE_NAMES = {"wire", "bus[8]", "bus[32]", "diff", "analog", "clock"};
inline constexpr std::array<std::string_view, 9> ROLES = {"Accent0", "Accent1", "Accent2", "Accent3", "Accent4",
                                                          "Accent5", "Accent6", "Accent7", "Accent8"};
inline constexpr std::array<std::string_view, 3> DIRS = {"Input", "InOut", "Output"};
inline constexpr std::array<std::string_view, 3> LABEL_SIDES = {"Top", "Center", "Bottom"};

inline void append_rect(std::string& out, Random& rnd) {
  fmt::format_to(std::back_inserter(out), R"({{"top_left":{{"x":{},"y":{}}},"size":{{"w":{},"h":{}}}}})",
                 rnd.between(-999, 999), rnd.between(-999, 999), rnd.between(1, 60), rnd.between(1, 40));
}

inline void append_screen_rect(std::string& out, Random& rnd) {
  // The remainders are unsigned, so they are cast to signed before the subtraction; otherwise
  // values under the midpoint would wrap instead of going negative. Positions run from -65536000
  // to 65535999, sizes from 0 to 6553599.
  fmt::format_to(std::back_inserter(out), R"({{"top_left":{{"x":{},"y":{}}},"size":{{"w":{},"h":{}}}}})",
                 static_cast<std::int64_t>(rnd.next() % 131072000ULL) - 65536000,
                 static_cast<std::int64_t>(rnd.next() % 131072000ULL) - 65536000,
                 static_cast<std::int64_t>(rnd.next() % 6553600ULL),
                 static_cast<std::int64_t>(rnd.next() % 6553600ULL));
}

inline void append_label(std::string& out, Random& rnd, std::string_view name) {
  out += R"({"name":)";
  append_json_string(out, name);
  fmt::format_to(std::back_inserter(out), R"(,"side":"{}","offset":{},"hidden":{}}})", LABEL_SIDES[rnd.below(3)],
                 static_cast<std::int64_t>(rnd.next() % 2000000) - 1000000, rnd.chance(10) ? "true" : "false");
}

}  // namespace document_gen_detail

// The document JSON (compact, object form, every field written, keys in field
// order) and what it holds.
inline GeneratedDocument generate_document(const DocumentShape& shape = {}) {
  using namespace document_gen_detail;  // NOLINT: local to this function
  Random rnd(shape.seed);
  GeneratedDocument doc;
  std::string& out = doc.json;
  // An estimate that only saves reallocations: 7000 entities reserve 1,124,096 bytes, and a longer
  // document still grows as needed.
  out.reserve(shape.entities * 160 + 4096);

  // Artwork: alternately SVG source and PNG-like bytes.
  for (std::size_t a = 0; a < shape.artworks; ++a) {
    loomstave_doc::Asset asset;
    loomstave_doc::Bytes bytes;
    if (a % 2 == 0) {
      asset.format = loomstave_doc::Asset::Format::Svg;
      // The piece's index is part of the path, so two SVG pieces differ, and hash differently,
      // even when below(20) gives both the same number.
      const std::string svg = fmt::format(
          "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\"><path d=\"M{} {}h10v10z\"/></svg>", a,
          rnd.below(20));
      bytes.assign(svg.begin(), svg.end());
    } else {
      asset.format = loomstave_doc::Asset::Format::Png;
      // Only the eight signature bytes are real PNG; the 300 that follow are random, so the piece
      // can be hashed and stored but not decoded as a picture. Its 308 bytes take 412 base64
      // characters, the last one padding.
      bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
      for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<std::uint8_t>(rnd.next()));
    }
    // The hash has to be taken before the next line moves the bytes away.
    auto hash = loomstave_doc::Hash<loomstave_doc::AssetKind>::of(loomstave_doc::ByteView(bytes));
    asset.bytes = std::make_shared<const loomstave_doc::Bytes>(std::move(bytes));
    doc.artwork.push_back({hash, std::move(asset)});
  }

  // Entity numbers per kind: the mix of a typical board.
  const std::size_t n = shape.entities;
  // Same order as `counts`. The entry for blocks is not read: blocks take whatever the other six
  // kinds leave.
  const std::array<std::size_t, 7> share = {6, 40, 24, 18, 6, 3, 3};  // percent
  std::array<std::size_t, 7> count{};
  std::size_t assigned = 0;
  for (std::size_t k = 1; k < 7; ++k) assigned += count[k] = n * share[k] / 100;
  // With 7000 entities the other kinds take 2800, 1680, 1260, 420, 210 and 210, together 6580,
  // which leaves 420 blocks. Rounding down also favours blocks: 10 entities give 4 pins, 2 routes,
  // 1 route label and 3 blocks.
  count[0] = n > assigned ? n - assigned : 0;
  if (count[0] == 0 && n > 0) count[0] = 1;
  doc.counts = count;
  for (std::size_t k = 0; k < 7; ++k) doc.highest[k] = static_cast<std::uint32_t>(count[k] == 0 ? 0 : count[k] * 2);
  // Identifier numbers: 2, 4, 6, ... (the editor never reuses numbers; gaps
  // are where entities were deleted).
  const auto number = [](std::size_t i) { return static_cast<std::uint32_t>((i + 1) * 2); };
  // Picks one of the first `limit` blocks; `limit` must not be 0.
  const auto block_ref = [&](std::size_t limit) { return number(rnd.below(static_cast<std::uint32_t>(limit))); };
  const std::size_t blocks = std::max<std::size_t>(count[0], 1);

  // "b2" is the first block written. "comment" is a key outside the document's own fields, there
  // so that readers meet one they have to skip.
  out += R"({"version":3,"name":"Main board — rev B","top":"b2","comment":{"editor":"0.9","flags":[1,2,3]})";

  out += R"(,"blocks":{)";
  for (std::size_t i = 0; i < count[0]; ++i) {
    if (i) out += ',';
    // A parent is drawn only from blocks written earlier, so nesting cannot form a cycle: the
    // third block, b6, sits in b2 or b4. The first block gets b0, which is not in the map, and
    // this also avoids a draw from an empty range.
    fmt::format_to(std::back_inserter(out), R"("b{}":{{"parent":"b{}","rect":)", number(i), i == 0 ? 0 : block_ref(i));
    append_rect(out, rnd);
    fmt::format_to(std::back_inserter(out), R"(,"locked":{},"role":"{}","icon":{{"asset":")",
                   rnd.chance(5) ? "true" : "false", ROLES[rnd.below(9)]);
    // The empty test must come first, because below(0) would divide by zero. Blocks without
    // artwork get 64 zeros, the default of a hash field in the document_tree tables.
    if (!doc.artwork.empty() && rnd.chance(15)) {
      doc.artwork[rnd.below(static_cast<std::uint32_t>(doc.artwork.size()))].hash.append_to(out);
    } else {
      out.append(64, '0');
    }
    out += R"(","rect":)";
    append_screen_rect(out, rnd);
    out += R"(},"title":)";
    // The number in the title is the loop index, not the identifier: b2 ends in 0 and b4 in 1.
    append_label(out, rnd, fmt::format("{} {}", BLOCK_NAMES[rnd.below(8)], i));
    out += R"(,"type_label":)";
    append_label(out, rnd, rnd.chance(50) ? "" : "ip-core");
    out += '}';
  }
  out += '}';

  out += R"(,"pins":{)";
  for (std::size_t i = 0; i < count[1]; ++i) {
    if (i) out += ',';
    fmt::format_to(std::back_inserter(out), R"("p{}":{{"owner":"b{}","name":)", number(i), block_ref(blocks));
    // Twelve names with eight suffixes give 96 combinations, so larger boards repeat pin names,
    // even within one block.
    append_json_string(out, fmt::format("{}{}", PIN_NAMES[rnd.below(12)], rnd.below(8)));
    // These values are written without escaping, which holds as long as no entry of TYPE_NAMES
    // contains a quote, a backslash or a control character.
    fmt::format_to(std::back_inserter(out), R"(,"type_name":"{}","tag":"{}","tag_hidden":{},"rect":)",
                   rnd.chance(50) ? TYPE_NAMES[rnd.below(6)] : "", rnd.chance(20) ? "net" : "",
                   rnd.chance(30) ? "true" : "false");
    append_rect(out, rnd);
    fmt::format_to(std::back_inserter(out),
                   R"(,"slot":{{"side":"{}","offset":{}}},"dir":"{}","port_accent":"{}","flip_lr":{}}})",
                   rnd.chance(50) ? "West" : "East", rnd.below(64), DIRS[rnd.below(3)], ROLES[rnd.below(9)],
                   rnd.chance(10) ? "true" : "false");
  }
  out += '}';

  out += R"(,"routes":{)";
  // With the present shares routes start at 5 entities, when there are already 2 pins, so the
  // floor of one matters only if the shares change.
  const std::size_t pins = std::max<std::size_t>(count[1], 1);
  for (std::size_t i = 0; i < count[2]; ++i) {
    if (i) out += ',';
    fmt::format_to(std::back_inserter(out), R"("r{}":{{"owner":"b{}","name":"net_{}","role":"{}","waypoints":[)",
                   number(i), block_ref(blocks), i, ROLES[rnd.below(9)]);
    const std::uint32_t bends = rnd.below(4);
    for (std::uint32_t w = 0; w < bends; ++w) {
      if (w) out += ',';
      fmt::format_to(std::back_inserter(out), R"({{"pos":{{"x":{},"y":{}}},"locked":{}}})", rnd.between(-999, 999),
                     rnd.between(-999, 999), rnd.chance(20) ? "true" : "false");
    }
    // The two ends are drawn independently of each other and of the owner, so a route may join a
    // pin to itself or pins of unrelated blocks.
    fmt::format_to(std::back_inserter(out), R"(],"from":"p{}","to":"p{}"}})",
                   number(rnd.below(static_cast<std::uint32_t>(pins))),
                   number(rnd.below(static_cast<std::uint32_t>(pins))));
  }
  out += '}';

  out += R"(,"route_labels":{)";
  const std::size_t routes = std::max<std::size_t>(count[2], 1);
  for (std::size_t i = 0; i < count[3]; ++i) {
    if (i) out += ',';
    fmt::format_to(std::back_inserter(out), R"("x{}":{{"owner":"r{}","pos":{}}})", number(i),
                   number(rnd.below(static_cast<std::uint32_t>(routes))), rnd.next() % 100000000);
  }
  out += '}';

  out += R"(,"texts":{)";
  for (std::size_t i = 0; i < count[4]; ++i) {
    if (i) out += ',';
    fmt::format_to(std::back_inserter(out), R"("t{}":{{"owner":"b{}","text":)", number(i), block_ref(blocks));
    // The note variant carries a line break, quotes and an accented letter to exercise the
    // escaping. The temporary string lives until the call returns, so the view passed on stays
    // valid.
    append_json_string(out, rnd.chance(30) ? fmt::format("Note {}:\n\"see\" réf. {}", i, rnd.below(100))
                                           : fmt::format("Power domain {}", i));
    fmt::format_to(std::back_inserter(out), R"(,"pos":{{"x":{},"y":{}}},"role":"{}","width":)", rnd.between(-999, 999),
                   rnd.between(-999, 999), ROLES[rnd.below(9)]);
    if (rnd.chance(50)) {
      out += "null";
    } else {
      fmt::format_to(std::back_inserter(out), "{}", rnd.below(400));
    }
    out += '}';
  }
  out += '}';

  out += R"(,"areas":{)";
  for (std::size_t i = 0; i < count[5]; ++i) {
    if (i) out += ',';
    fmt::format_to(std::back_inserter(out), R"("a{}":{{"owner":"b{}","rect":)", number(i), block_ref(blocks));
    append_rect(out, rnd);
    fmt::format_to(std::back_inserter(out), R"(,"role":"{}","title":)", ROLES[rnd.below(9)]);
    append_label(out, rnd, fmt::format("Zone {}", i));
    out += '}';
  }
  out += '}';

  out += R"(,"images":{)";
  for (std::size_t i = 0; i < count[6]; ++i) {
    if (i) out += ',';
    fmt::format_to(std::back_inserter(out), R"("i{}":{{"owner":"b{}","asset":")", number(i), block_ref(blocks));
    if (doc.artwork.empty()) {
      out.append(64, '0');
    } else {
      // The index refers to the order of generation, since the artwork is not sorted until the
      // JSON is finished.
      doc.artwork[i % doc.artwork.size()].hash.append_to(out);
    }
    out += R"(","rect":)";
    append_screen_rect(out, rnd);
    out += '}';
  }
  out += '}';

  out += R"(,"assets":{)";
  // Without embedding, the map is still written, but empty, so images and icons may name hashes
  // that the document does not carry.
  if (shape.embed_artwork) {
    for (std::size_t a = 0; a < doc.artwork.size(); ++a) {
      if (a) out += ',';
      const auto& art = doc.artwork[a];
      out += '"';
      art.hash.append_to(out);
      out += "\":";
      if (art.asset.format == loomstave_doc::Asset::Format::Svg) {
        out += R"({"svg":)";
        append_json_string(
            out, std::string_view(reinterpret_cast<const char*>(art.asset.bytes->data()), art.asset.bytes->size()));
      } else {
        out += R"({"png":")";
        out += base64(*art.asset.bytes);
        out += '"';
      }
      out += '}';
    }
  }
  out += "}}";

  // Sorting must wait until here: the images above pick their piece by position, and sorting
  // earlier would change which one each gets. The assets map therefore keeps generation order
  // while the returned list is ordered by hash.
  std::sort(doc.artwork.begin(), doc.artwork.end(),
            [](const GeneratedArtwork& a, const GeneratedArtwork& b) { return a.hash < b.hash; });
  return doc;
}

// A plain board of `blocks` blocks in rows of 100, each with its title and
// type, an input pin on its west edge and an output pin on its east edge,
// and a route from each block's output to the next block's input.
inline std::string blocks_with_pins_and_routes(std::size_t blocks) {
  // Unlike generate_document, this leaves fields out, gives rectangles as arrays and numbers
  // entities from 1 without gaps.
  std::string j = R"({"version":3,"name":"grid","blocks":{)";
  j.reserve(blocks * 400);
  for (std::size_t i = 1; i <= blocks; ++i) {
    if (i > 1) j += ',';
    // Block 1 stands at (12, 0), block 99 at (1188, 0) and block 100 at (0, 8), so the first row
    // has no block in column 0. Blocks are 8 by 5 on steps of 12 and 8, leaving gaps of 4 and 3.
    fmt::format_to(std::back_inserter(j),
                   R"("b{}":{{"rect":[[{},{}],[8,5]],"role":"Accent{}","title":{{"name":"Block {}"}},)"
                   R"("type_label":{{"name":"ip-core","side":"Bottom"}}}})",
                   i, (i % 100) * 12, (i / 100) * 8, i % 9, i);
  }
  j += R"(},"pins":{)";
  for (std::size_t i = 1; i <= blocks; ++i) {
    if (i > 1) j += ',';
    // Block i owns pins 2i - 1 (input) and 2i (output); the routes below rely on this numbering.
    fmt::format_to(std::back_inserter(j),
                   R"("p{}":{{"owner":"b{}","name":"in{}","slot":{{"side":"West","offset":2}},"dir":"Input"}},)"
                   R"("p{}":{{"owner":"b{}","name":"out{}","slot":{{"side":"East","offset":3}},"dir":"Output"}})",
                   2 * i - 1, i, i, 2 * i, i, i);
  }
  j += R"(},"routes":{)";
  // Stops one short because the last block has no successor; 0 or 1 blocks give an empty map.
  // Route 1 runs from p2, the output of block 1, to p3, the input of block 2.
  for (std::size_t i = 1; i < blocks; ++i) {
    if (i > 1) j += ',';
    fmt::format_to(std::back_inserter(j), R"("r{}":{{"name":"n{}","from":"p{}","to":"p{}"}})", i, i, 2 * i, 2 * i + 1);
  }
  j += "}}";
  return j;
}

}  // namespace loomstave_test
