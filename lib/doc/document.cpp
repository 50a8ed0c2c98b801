/*
 * Reads the JSON of a document in one pass and builds the Document around it. read_document drives
 * read_content, which sends each top-level key to a map reader, the title reader or a skip; a map
 * reader collects entries as they come and leaves ordering and repeats to from_arrivals. The
 * entity maps of one read share one arena, and keys and strings share cx.scratch, so a key has to
 * be used before its value is read. The Document constructor then adds the stamp and the highest
 * identifiers.
 */
#include "doc/document.hpp"

#include <atomic>
#include <optional>

#include <fmt/format.h>

#include "doc/arena.hpp"

namespace loomstave_doc {

using loomstave_json::Result;
using loomstave_json::Status;
using loomstave_json::Type;

std::string UnsupportedVersion::display() const {
  return fmt::format("document format version {} is newer than this build reads (up to {})", version, FORMAT_VERSION);
}

namespace {

// Relaxed order is enough in next(), since the number just has to be unique and no other data is
// published through it. fetch_add hands back the old value, so the first document gets 0.
std::atomic<std::uint64_t> stamp_counter{0};

// The records of one document: made in its arena, and each handle shares the
// ownership of the whole arena, so the records go when the last handle goes.
// `arrivals` is scratch reused from map to map: the map's vector is then
// allocated once, at its final size.
struct Records {
  std::shared_ptr<Arena> arena = std::make_shared<Arena>();
  std::vector<std::pair<std::uint32_t, const void*>> arrivals;
};

// Identifiers arriving as 4, 2, 4 give three arrivals and, after from_arrivals, two entries: 2,
// and 4 with the record read last. The earlier record for 4 stays in the arena, out of reach,
// until the arena goes.
template <class K, class T>
Status read_entity_map(ReadContext& cx, Records& records, EntityMap<K, T>& out) {
  auto& r = cx.reader;
  if (auto s = r.begin_object(); !s) return s;
  auto& arrivals = records.arrivals;
  // Pointers left by the previous map may belong to another T, and the cast back from void below
  // would misread them.
  arrivals.clear();
  for (;;) {
    auto key = r.key(cx.scratch);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    auto id = id_from_key<K>(r, **key);
    if (!id) return std::unexpected(std::move(id.error()));
    T& record = records.arena->make<T>();
    if (auto s = read_value(cx, record); !s) return s;
    // The address is held while further records are made, so the arena must not move a record once
    // it is made.
    arrivals.emplace_back(id->number(), &record);
  }
  std::vector<typename EntityMap<K, T>::Entry> entries;
  entries.reserve(arrivals.size());
  // The aliasing constructor points at the record but counts on the arena, so one kept handle
  // holds the memory of every record of the read.
  for (const auto& [number, record] : arrivals)
    entries.emplace_back(Id<K>(number), std::shared_ptr<const T>(records.arena, static_cast<const T*>(record)));
  out = EntityMap<K, T>::from_arrivals(std::move(entries));
  return {};
}

Status read_asset_map(ReadContext& cx, AssetMap& out) {
  auto& r = cx.reader;
  if (auto s = r.begin_object(); !s) return s;
  std::vector<AssetMap::Entry> entries;
  for (;;) {
    auto key = r.key(cx.scratch);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    // The hash is taken out of the key first, as read_asset is given the same scratch buffer that
    // the key text may lie in.
    auto hash = hash_from_key<AssetKind>(r, **key);
    if (!hash) return std::unexpected(std::move(hash.error()));
    auto asset = read_asset(r, cx.scratch);
    if (!asset) return std::unexpected(std::move(asset.error()));
    entries.emplace_back(*hash, std::move(*asset));
  }
  out = AssetMap::from_arrivals(std::move(entries));
  return {};
}

// Reads and validates a put-aside value that is not a string, and describes it
// as the unexpected part of an invalid-type message.
Result<std::string> describe_other(ReadContext& cx, Type type) {
  auto& r = cx.reader;
  // Each case but String consumes the value, so the caller can go on with the next key although a
  // title rule is broken.
  switch (type) {
    case Type::Null: {
      auto v = r.null_if_present();
      if (!v) return std::unexpected(std::move(v.error()));
      return std::string("null");
    }
    case Type::Bool: {
      auto v = r.boolean();
      if (!v) return std::unexpected(std::move(v.error()));
      return loomstave_json::describe_bool(*v);
    }
    case Type::Number: {
      auto v = r.number("a number");
      if (!v) return std::unexpected(std::move(v.error()));
      return loomstave_json::describe(*v);
    }
    case Type::Array:
    case Type::Object: {
      if (auto s = r.skip(); !s) return std::unexpected(std::move(s.error()));
      return std::string(type == Type::Array ? "sequence" : "map");
    }
    case Type::String: break;
  }
  return std::string();  // strings are handled by the caller
}

// The title block's keys stand among the top-level keys. Their values are
// read (and validated) where they appear, but their rules are applied after
// the object, in key order: the first broken one is kept and reported at the
// object's closing brace.
class TitleKeys {
 public:
  Status name(ReadContext& cx, TitleBlock& title) { return take(cx, name_seen_, "name", &title, nullptr); }
  Status top(ReadContext& cx, TitleBlock& title) { return take(cx, top_seen_, "top", nullptr, &title); }
  [[nodiscard]] const std::optional<std::string>& failure() const noexcept { return failure_; }

 private:
  void fail(std::string message) {
    if (!failure_) failure_ = std::move(message);
  }

  Status take(ReadContext& cx, bool& seen, std::string_view key, TitleBlock* name_into, TitleBlock* top_into) {
    auto& r = cx.reader;
    // A repeated key is noted and its value skipped; if a failure is already held, fail() keeps
    // the older one. After a failure the other title key is skipped too, so its own rules are not
    // tried.
    if (seen || failure_) {
      if (seen) fail(fmt::format("duplicate field `{}`", key));
      return r.skip();
    }
    seen = true;
    auto type = r.peek();
    if (!type) return std::unexpected(std::move(type.error()));
    const std::string_view expected = name_into ? std::string_view("a string") : BlockKind::expected;
    if (*type != Type::String) {
      auto unexpected = describe_other(cx, *type);
      if (!unexpected) return std::unexpected(std::move(unexpected.error()));
      // A name of [1,2] gives "invalid type: sequence, expected a string". The failure is stored
      // while the Status is a success, so a syntax error further on is reported in its place.
      fail(fmt::format("invalid type: {}, expected {}", *unexpected, expected));
      return {};
    }
    auto text = r.string(cx.scratch);
    if (!text) return std::unexpected(std::move(text.error()));
    if (name_into) {
      name_into->name.assign(text->data(), text->size());
      return {};
    }
    auto id = Id<BlockKind>::parse(*text);
    if (!id) {
      fail(id.error().display());
      return {};
    }
    top_into->top = *id;
    return {};
  }

  bool name_seen_ = false;
  bool top_seen_ = false;
  std::optional<std::string> failure_;
};

// The order carries meaning: the values index KEY_NAMES, and the keys before Name are those whose
// repeats read_content rejects itself. A new key of that sort goes before Name, at the same place
// in both lists.
enum class Key : std::uint8_t {
  Version,
  Blocks,
  Pins,
  Routes,
  RouteLabels,
  Texts,
  Areas,
  Images,
  Assets,
  Name,
  Top,
  Other
};

constexpr std::array<std::string_view, 11> KEY_NAMES = {
    "version", "blocks", "pins", "routes", "route_labels", "texts", "areas", "images", "assets", "name", "top"};

Key classify(std::string_view key) noexcept {
  for (std::size_t i = 0; i < KEY_NAMES.size(); ++i)
    if (detail::same_text(KEY_NAMES[i], key)) return static_cast<Key>(i);
  return Key::Other;
}

}  // namespace

DocStamp DocStamp::next() noexcept { return DocStamp{stamp_counter.fetch_add(1, std::memory_order_relaxed)}; }

Result<Content> read_content(ReadContext& cx) {
  auto& r = cx.reader;
  if (auto s = r.begin_object("struct Content"); !s) return std::unexpected(std::move(s.error()));
  Content c;
  Records records;
  TitleKeys title;
  bool have_version = false;
  std::uint32_t seen = 0;
  for (;;) {
    auto key = r.key(cx.scratch);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    const Key which = classify(**key);
    if (which < Key::Name) {
      // Pins is 2, so its bit is 4, and a second "pins" key finds that bit set. Name and top stay
      // out because TitleKeys tracks them, and unknown keys may repeat.
      const std::uint32_t bit = 1u << static_cast<unsigned>(which);
      if ((seen & bit) != 0) {
        return std::unexpected(
            r.error_on_value(fmt::format("duplicate field `{}`", KEY_NAMES[static_cast<std::size_t>(which)])));
      }
      seen |= bit;
    }
    Status s;
    switch (which) {
      case Key::Version: {
        auto v = r.u32();
        if (!v) return std::unexpected(std::move(v.error()));
        // With a limit of 3, version 4 ends the read here, so content after it in a newer format
        // is not parsed. Older versions pass; there is no lower limit.
        if (*v > FORMAT_VERSION) return std::unexpected(r.error_on_value(UnsupportedVersion{*v}.display()));
        c.version = *v;
        have_version = true;
        break;
      }
      case Key::Blocks: s = read_entity_map(cx, records, c.blocks); break;
      case Key::Pins: s = read_entity_map(cx, records, c.pins); break;
      case Key::Routes: s = read_entity_map(cx, records, c.routes); break;
      case Key::RouteLabels: s = read_entity_map(cx, records, c.route_labels); break;
      case Key::Texts: s = read_entity_map(cx, records, c.texts); break;
      case Key::Areas: s = read_entity_map(cx, records, c.areas); break;
      case Key::Images: s = read_entity_map(cx, records, c.images); break;
      case Key::Assets: s = read_asset_map(cx, c.assets); break;
      case Key::Name: s = title.name(cx, c.title); break;
      case Key::Top: s = title.top(cx, c.title); break;
      case Key::Other: s = r.skip(loomstave_json::Reader::Numbers::Any); break;  // whatever it holds
    }
    if (!s) return std::unexpected(std::move(s.error()));
  }
  // The closing brace has just been consumed: both checks are placed there.
  if (!have_version) return std::unexpected(r.error_here("missing field `version`"));
  // Tested after the version, so a document that lacks its version and also breaks a title rule
  // reports the version.
  if (title.failure()) return std::unexpected(r.error_here(*title.failure()));
  return c;
}

Result<Document> read_document(std::string_view json) {
  loomstave_json::Reader reader(json);
  ReadContext cx(reader);
  auto content = read_content(cx);
  if (!content) return std::unexpected(std::move(content.error()));
  // Runs before the Document is built, so stray text after the object fails the read without using
  // up a stamp.
  if (auto s = reader.finish(); !s) return std::unexpected(std::move(s.error()));
  return Document::from(std::move(*content));
}

Document::Document(Content content, DocStamp stamp) : content_(std::move(content)), stamp_(stamp) {
  // Relies on the entries ascending by key: with 2, 5 and 9 the last entry gives 9.
  const auto top = [](const auto& map) -> std::uint32_t {
    return map.empty() ? 0 : map.entries().back().first.number();
  };
  // Uses content_ because the parameter has been moved from by now. The values are positional and
  // must follow the member order of HighestIds.
  highest_ = HighestIds{top(content_.blocks), top(content_.pins),  top(content_.routes), top(content_.route_labels),
                        top(content_.texts),  top(content_.areas), top(content_.images)};
}

Document Document::from(Content content) { return Document(std::move(content), DocStamp::next()); }

Document Document::empty() { return from(Content{}); }

std::vector<Hash<AssetKind>> Document::referenced_assets() const {
  std::vector<Hash<AssetKind>> out;
  out.reserve(content_.blocks.size() + content_.images.size());
  for (const auto& [id, block] : content_.blocks)
    if (!block->icon.asset.is_zero()) out.push_back(block->icon.asset);
  for (const auto& [id, image] : content_.images) out.push_back(image->asset);
  // unique() drops equal neighbours only, so equal hashes must be brought together first: A, B, A
  // becomes A, A, B and then A, B.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace loomstave_doc
