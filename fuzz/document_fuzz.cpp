// The document reader on any rev JSON, then the artwork checks over an
// in-memory source; and the reader's shortcut for compact points, sizes and
// rectangles against the key-by-key reads, at every '{' of the JSON. The
// first part of the input is the document's JSON; each later part is one
// piece of artwork, held under the BLAKE3 hash of its bytes (PNG when it
// starts with the PNG signature, else SVG). The source answers some hashes it
// does not hold with another piece's bytes, so that replaced artwork is met
// as well as missing and intact artwork.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "doc/document.hpp"
#include "doc/geometry.hpp"
#include "parts.hpp"
#include "store/revs/assets.hpp"
#include "support/shape_reference.hpp"

namespace {

using loomstave_doc::Asset;
using loomstave_doc::AssetKind;
using loomstave_doc::Document;
using loomstave_doc::Hash;
using loomstave_store::IoError;
using loomstave_store::IoResult;
using loomstave_store::assets::AssetHash;
using loomstave_store::assets::Found;

using loomstave_fuzz::check;

Asset::Format format_of(std::string_view bytes) {
  return bytes.starts_with("\x89PNG") ? Asset::Format::Png : Asset::Format::Svg;
}

class Pool final : public loomstave_store::AssetSource {
 public:
  explicit Pool(const std::vector<std::string_view>& pieces) {
    for (const auto piece : pieces) {
      loomstave_doc::Bytes bytes(piece.begin(), piece.end());
      held_.emplace_back(AssetHash::of(bytes), Found{format_of(piece), std::move(bytes)});
    }
  }

  [[nodiscard]] std::string names(const AssetHash& hash) const override { return "pool:" + hash.display(); }

  [[nodiscard]] IoResult<Found> find(const AssetHash& hash) const override {
    for (const auto& [held, found] : held_) {
      if (held == hash) return found;
    }
    if (!held_.empty() && (hash.bytes[0] & 1) != 0) return held_[hash.bytes[1] % held_.size()].second;
    return std::unexpected(IoError::not_found());
  }

  // What find(hash) delivers, or nothing.
  [[nodiscard]] const Found* delivers(const AssetHash& hash) const {
    auto found = find(hash);
    if (!found) return nullptr;
    for (const auto& [held, f] : held_) {
      if (f.bytes == found->bytes) return &f;
    }
    return nullptr;
  }

 private:
  std::vector<std::pair<AssetHash, Found>> held_;
};

template <class Map>
bool strictly_ascending(const Map& map) {
  return std::adjacent_find(map.begin(), map.end(),
                            [](const auto& a, const auto& b) { return !(a.first < b.first); }) == map.end();
}

template <class Map>
std::uint32_t highest_of(const Map& map) {
  std::uint32_t top = 0;
  for (const auto& entry : map) top = std::max(top, entry.first.number());
  return top;
}

// The document's invariants, computed again from its content.
void check_document(const Document& document) {
  const auto& c = document.content();
  check(c.version <= loomstave_doc::FORMAT_VERSION);
  check(strictly_ascending(c.blocks) && strictly_ascending(c.pins) && strictly_ascending(c.routes) &&
        strictly_ascending(c.route_labels) && strictly_ascending(c.texts) && strictly_ascending(c.areas) &&
        strictly_ascending(c.images) && strictly_ascending(c.assets));
  const loomstave_doc::HighestIds expected{highest_of(c.blocks),       highest_of(c.pins),  highest_of(c.routes),
                                           highest_of(c.route_labels), highest_of(c.texts), highest_of(c.areas),
                                           highest_of(c.images)};
  check(document.highest() == expected);
  for (const auto& [hash, asset] : c.assets) check(asset.bytes != nullptr);

  std::vector<Hash<AssetKind>> placed;
  for (const auto& [id, block] : c.blocks) {
    if (!block->icon.asset.is_zero()) placed.push_back(block->icon.asset);
  }
  for (const auto& [id, image] : c.images) placed.push_back(image->asset);
  std::sort(placed.begin(), placed.end());
  placed.erase(std::unique(placed.begin(), placed.end()), placed.end());
  check(document.referenced_assets() == placed);
}

void check_attached(Document document, const Pool& pool) {
  const auto placed = document.referenced_assets();
  const auto embedded = document.assets();
  auto done = document.attach_assets([&](const AssetHash& hash) { return loomstave_store::hydrate(pool, hash); });
  if (done) {
    for (const auto& hash : placed) check(document.assets().contains(hash));
    // Embedded artwork is kept as it was, unchecked.
    for (const auto& [hash, asset] : embedded) check(*document.assets().find(hash) == asset);
    return;
  }
  const auto& fault = done.error();
  check(std::binary_search(placed.begin(), placed.end(), fault.hash));
  check(!embedded.contains(fault.hash));
  check(fault.location == pool.names(fault.hash));
  if (const auto* replaced = std::get_if<loomstave_store::assets::Replaced>(&fault.problem)) {
    const Found* delivered = pool.delivers(fault.hash);
    check(delivered != nullptr);
    check(replaced->found == AssetHash::of(delivered->bytes));
    check(replaced->found != fault.hash);
  } else {
    check(pool.delivers(fault.hash) == nullptr);
  }
  check(!fault.display().empty());
}

// The document's shapes and bounds: coordinates, sizes, screen values; and
// bounds that a fuzzer's small numbers cross at once.
constexpr char kPoint[] = R"({"x":#,"y":#})";
constexpr char kSize[] = R"({"w":#,"h":#})";
constexpr char kRect[] = R"({"top_left":{"x":#,"y":#},"size":{"w":#,"h":#}})";
constexpr std::int64_t kE = loomstave_doc::DOCUMENT_EXTENT;
constexpr std::int64_t kS = loomstave_doc::SCREEN_RANGE;
constexpr std::int64_t kPointLo[] = {-kE, -kE};
constexpr std::int64_t kPointHi[] = {kE, kE};
constexpr std::int64_t kSizeLo[] = {0, 0};
constexpr std::int64_t kRectLo[] = {-kE, -kE, 0, 0};
constexpr std::int64_t kRectHi[] = {kE, kE, kE, kE};
constexpr std::int64_t kScreenLo[] = {-kS, -kS, -kS, -kS};
constexpr std::int64_t kScreenHi[] = {kS, kS, kS, kS};
constexpr std::int64_t kTightLo[] = {-9, 0, -9, 0};
constexpr std::int64_t kTightHi[] = {9, 99, 9, 99};

template <loomstave_json::IntegerShape Shape>
void check_shape(std::string_view text, const std::int64_t (&lo)[Shape.holes], const std::int64_t (&hi)[Shape.holes]) {
  // A text that does not start as the shape does is refused at its first
  // compare (the reader's tests cover that): only the rest is worth the time.
  if (!text.starts_with(std::string_view(Shape.text, Shape.piece_size[0]))) return;
  for (const bool inside : {false, true}) {
    check(loomstave_test::compare_shaped<Shape>(text, inside, lo, hi).mismatch.empty());
  }
}

void check_shapes(std::string_view json) {
  for (std::size_t at = json.find('{'); at != std::string_view::npos; at = json.find('{', at + 1)) {
    const std::string_view text = json.substr(at);
    check_shape<kPoint>(text, kPointLo, kPointHi);
    check_shape<kSize>(text, kSizeLo, kPointHi);
    check_shape<kRect>(text, kRectLo, kRectHi);
    check_shape<kRect>(text, kScreenLo, kScreenHi);
    check_shape<kRect>(text, kTightLo, kTightHi);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = loomstave_fuzz::split(loomstave_fuzz::as_text(data, size));
  const std::string_view json = parts.front();
  check_shapes(json);
  auto document = loomstave_doc::read_document(json);
  if (!document) {
    check(document.error().line >= 1);
    check(!document.error().display().empty());
    return 0;
  }
  check_document(*document);

  // After the one value only white space may follow.
  check(loomstave_doc::read_document(std::string(json) + " \t\r\n").has_value());
  check(!loomstave_doc::read_document(std::string(json) + "x").has_value());

  const Pool pool(std::vector<std::string_view>(parts.begin() + 1, parts.end()));
  check_attached(std::move(*document), pool);
  return 0;
}
