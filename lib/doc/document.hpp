// The document: one state of a diagram as stored in a rev file (every entity,
// the title block and the embedded artwork), read from JSON in one streaming
// pass.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "doc/block_model.hpp"
#include "doc/hash.hpp"
#include "doc/id.hpp"
#include "doc/rev.hpp"
#include "json/reader.hpp"

namespace loomstave_doc {

// The newest document format version this build reads, and the version of a
// new empty document.
inline constexpr std::uint32_t FORMAT_VERSION = 3;

// A document whose version is above FORMAT_VERSION.
struct UnsupportedVersion {
  std::uint32_t version;
  // "document format version {} is newer than this build reads (up to 3)"
  [[nodiscard]] std::string display() const;
};

// A map ordered by key, held as a sorted vector built once.
template <class Key, class Value>
class OrderedMap {
 public:
  using Entry = std::pair<Key, Value>;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  OrderedMap() = default;

  // From entries in the order they arrived: sorted by key, and of a repeated
  // key only the last entry is kept. Linear when the keys already ascend.
  [[nodiscard]] static OrderedMap from_arrivals(std::vector<Entry> entries) {
    OrderedMap map;
    const auto by_key = [](const Entry& a, const Entry& b) { return a.first < b.first; };
    // Writers keep maps ascending: strictly ascending keys are already the map.
    if (std::adjacent_find(entries.begin(), entries.end(),
                           [](const Entry& a, const Entry& b) { return !(a.first < b.first); }) == entries.end()) {
      map.entries_ = std::move(entries);
      return map;
    }
    std::stable_sort(entries.begin(), entries.end(), by_key);
    // Equal keys now sit together in arrival order: keep the last of each run.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i + 1 < entries.size() && !(entries[i].first < entries[i + 1].first)) continue;
      if (kept != i) entries[kept] = std::move(entries[i]);
      ++kept;
    }
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
    map.entries_ = std::move(entries);
    return map;
  }

  [[nodiscard]] const Value* find(const Key& key) const noexcept {
    auto it = lower(key);
    return it != entries_.end() && it->first == key ? &it->second : nullptr;
  }
  [[nodiscard]] bool contains(const Key& key) const noexcept { return find(key) != nullptr; }
  // Adds the entry in key order, replacing an entry of the same key.
  void insert_or_assign(Key key, Value value) {
    auto it = entries_.begin() + (lower(key) - entries_.cbegin());
    if (it != entries_.end() && it->first == key) {
      it->second = std::move(value);
    } else {
      entries_.insert(it, Entry{std::move(key), std::move(value)});
    }
  }

  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  [[nodiscard]] const_iterator begin() const noexcept { return entries_.begin(); }
  [[nodiscard]] const_iterator end() const noexcept { return entries_.end(); }
  [[nodiscard]] const std::vector<Entry>& entries() const noexcept { return entries_; }

 private:
  [[nodiscard]] const_iterator lower(const Key& key) const noexcept {
    return std::lower_bound(entries_.begin(), entries_.end(), key,
                            [](const Entry& e, const Key& k) { return e.first < k; });
  }
  std::vector<Entry> entries_;
};

// Entities are immutable once read and shared with whoever keeps them.
template <class K, class T>
using EntityMap = OrderedMap<Id<K>, std::shared_ptr<const T>>;
using AssetMap = OrderedMap<Hash<AssetKind>, Asset>;

// Stored as the top-level keys "name" and "top".
struct TitleBlock {
  std::string name;
  Id<BlockKind> top;
};

// The document exactly as stored.
struct Content {
  std::uint32_t version = FORMAT_VERSION;
  TitleBlock title;
  EntityMap<BlockKind, Block> blocks;
  EntityMap<PinKind, Pin> pins;
  EntityMap<RouteKind, Route> routes;
  EntityMap<RouteLabelKind, RouteLabel> route_labels;
  EntityMap<TextKind, Text> texts;
  EntityMap<AreaKind, Area> areas;
  EntityMap<ImageKind, Image> images;
  AssetMap assets;
};

// A serial from one process-wide counter, advanced atomically each time a
// Document is built: no two documents built in one run share one.
struct DocStamp {
  std::uint64_t serial = 0;
  [[nodiscard]] static DocStamp next() noexcept;
  friend auto operator<=>(const DocStamp&, const DocStamp&) = default;
};

// The highest identifier number in use per entity map; 0 for an empty map.
struct HighestIds {
  std::uint32_t blocks = 0;
  std::uint32_t pins = 0;
  std::uint32_t routes = 0;
  std::uint32_t route_labels = 0;
  std::uint32_t texts = 0;
  std::uint32_t areas = 0;
  std::uint32_t images = 0;
  friend bool operator==(const HighestIds&, const HighestIds&) = default;
};

class Document {
 public:
  // Takes the content unchanged (no reference is resolved or checked), the
  // next DocStamp, rev 0, and the highest identifier numbers.
  [[nodiscard]] static Document from(Content content);
  // Version FORMAT_VERSION, empty name, top b0, every map empty.
  [[nodiscard]] static Document empty();

  [[nodiscard]] const Content& content() const noexcept { return content_; }
  [[nodiscard]] std::uint32_t version() const noexcept { return content_.version; }
  [[nodiscard]] const TitleBlock& title() const noexcept { return content_.title; }
  [[nodiscard]] const AssetMap& assets() const noexcept { return content_.assets; }

  // The rev the document was read from; 0 until the rev reader sets it.
  [[nodiscard]] Rev rev() const noexcept { return rev_; }
  void set_rev(Rev rev) noexcept { rev_ = rev; }
  [[nodiscard]] DocStamp stamp() const noexcept { return stamp_; }
  [[nodiscard]] const HighestIds& highest() const noexcept { return highest_; }

  // The artwork the document places, ascending, without repeats: every
  // block's icon asset unless it is the all-zero hash (no icon), and every
  // image's asset whatever its value.
  [[nodiscard]] std::vector<Hash<AssetKind>> referenced_assets() const;

  // Makes every referenced asset present in assets(). An asset already
  // embedded is kept (its bytes are not checked against the hash); a missing
  // one is fetched with fetch(hash), which returns std::expected<Asset, E>.
  // Stops at the first failure and returns it; assets inserted before it stay.
  template <class Fetch>
  auto attach_assets(Fetch&& fetch)
      -> std::expected<void, typename std::invoke_result_t<Fetch&, const Hash<AssetKind>&>::error_type> {
    for (const auto& hash : referenced_assets()) {
      if (content_.assets.contains(hash)) continue;
      auto fetched = fetch(hash);
      if (!fetched) return std::unexpected(std::move(fetched.error()));
      content_.assets.insert_or_assign(hash, std::move(*fetched));
    }
    return {};
  }

 private:
  Document(Content content, DocStamp stamp);

  Content content_;
  Rev rev_ = 0;
  DocStamp stamp_;
  HighestIds highest_;
};

// Reads a document from the JSON of a rev: exactly one JSON object, then only
// white space. One pass: the first failing rule ends the read, e.g. a version
// above FORMAT_VERSION is reported as soon as it is read, before anything
// malformed later in the text.
[[nodiscard]] loomstave_json::Result<Document> read_document(std::string_view json);

// The top-level object alone, from the reader's next value ("struct Content").
[[nodiscard]] loomstave_json::Result<Content> read_content(ReadContext& cx);

}  // namespace loomstave_doc
