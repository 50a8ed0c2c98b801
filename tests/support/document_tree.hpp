// Documents as generic JSON trees, independently of the typed reader: a small
// table of every record's fields (name, kind of value, default), the
// normalisation of a stored document into field values by that table (absent
// fields filled with their defaults, array forms keyed by field name,
// identifiers, enumerations and hashes reduced to one spelling), the
// comparison of two such documents entity by entity, random edits, and a
// writer that spells a document in any of the forms a reader must accept
// (object or array records, keys in any order, defaults left out, unknown
// keys, identifiers with leading zeros or a plus sign, hashes in either case,
// enumerations as {"Name": null}, escaped text).
//
// The oracle of the document comparison tests and the maker of the modified
// copies the comparison benchmark reads. Uses only the JSON value tree.
#pragma once

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "json/value.hpp"
#include "support/document_gen.hpp"

namespace loomstave_test::doc_tree {

namespace json = loomstave_json;
using document_gen_detail::Random;

// --- the field tables ---

enum class Kind : std::uint8_t {
  Coord,   // grid coordinate, |v| <= 2^20
  Extent,  // grid size or pin slot offset, 0..2^20
  Frac,    // fixed-point screen value, |v| <= 2^48
  Width,   // optional unsigned 32-bit, null when absent
  Bool,
  Text,
  Id,      // an identifier of the kind with `prefix`
  Enum,    // one of `names`, the first the default
  Hash,    // 64 hex digits, all zero by default
  Record,  // a nested record of `record`
  List,    // an array of `record`
};

struct Record;

struct FieldSpec {
  std::string_view name;
  Kind kind;
  char prefix = 0;
  std::span<const std::string_view> names = {};
  const Record* record = nullptr;
};

struct Record {
  std::string_view name;
  std::vector<FieldSpec> fields;
};

inline constexpr std::array<std::string_view, 9> ROLE = {"Accent0", "Accent1", "Accent2", "Accent3", "Accent4",
                                                         "Accent5", "Accent6", "Accent7", "Accent8"};
inline constexpr std::array<std::string_view, 3> DIR = {"Input", "InOut", "Output"};
inline constexpr std::array<std::string_view, 2> SIDE = {"West", "East"};
inline constexpr std::array<std::string_view, 3> LABEL_SIDE = {"Top", "Center", "Bottom"};

inline FieldSpec coord(std::string_view n) { return {n, Kind::Coord}; }
inline FieldSpec extent(std::string_view n) { return {n, Kind::Extent}; }
inline FieldSpec frac(std::string_view n) { return {n, Kind::Frac}; }
inline FieldSpec boolean(std::string_view n) { return {n, Kind::Bool}; }
inline FieldSpec text(std::string_view n) { return {n, Kind::Text}; }
inline FieldSpec id(std::string_view n, char prefix) { return {n, Kind::Id, prefix}; }
inline FieldSpec choice(std::string_view n, std::span<const std::string_view> names) {
  return {n, Kind::Enum, 0, names};
}
inline FieldSpec hash(std::string_view n) { return {n, Kind::Hash}; }
inline FieldSpec record(std::string_view n, const Record& r) { return {n, Kind::Record, 0, {}, &r}; }
inline FieldSpec list(std::string_view n, const Record& r) { return {n, Kind::List, 0, {}, &r}; }

inline const Record GRID_POINT{"GridPoint", {coord("x"), coord("y")}};
inline const Record GRID_SIZE{"GridSize", {extent("w"), extent("h")}};
inline const Record GRID_RECT{"GridRect", {record("top_left", GRID_POINT), record("size", GRID_SIZE)}};
inline const Record PIN_SLOT{"PinSlot", {choice("side", SIDE), extent("offset")}};
inline const Record WAYPOINT{"Waypoint", {record("pos", GRID_POINT), boolean("locked")}};
inline const Record SCREEN_POINT{"ScreenPoint", {frac("x"), frac("y")}};
inline const Record SCREEN_SIZE{"ScreenSize", {frac("w"), frac("h")}};
inline const Record SCREEN_RECT{"ScreenRect", {record("top_left", SCREEN_POINT), record("size", SCREEN_SIZE)}};
inline const Record LABEL{"Label", {text("name"), choice("side", LABEL_SIDE), frac("offset"), boolean("hidden")}};
inline const Record ICON{"Icon", {hash("asset"), record("rect", SCREEN_RECT)}};

inline const Record BLOCK{"Block",
                          {id("parent", 'b'), record("rect", GRID_RECT), boolean("locked"), choice("role", ROLE),
                           record("icon", ICON), record("title", LABEL), record("type_label", LABEL)}};
inline const Record PIN{
    "Pin",
    {id("owner", 'b'), text("name"), text("type_name"), text("tag"), boolean("tag_hidden"), record("rect", GRID_RECT),
     record("slot", PIN_SLOT), choice("dir", DIR), choice("port_accent", ROLE), boolean("flip_lr")}};
inline const Record ROUTE{"Route",
                          {id("owner", 'b'), text("name"), choice("role", ROLE), list("waypoints", WAYPOINT),
                           id("from", 'p'), id("to", 'p')}};
inline const Record ROUTE_LABEL{"RouteLabel", {id("owner", 'r'), frac("pos")}};
inline const Record TEXT{
    "Text", {id("owner", 'b'), text("text"), record("pos", GRID_POINT), choice("role", ROLE), {"width", Kind::Width}}};
inline const Record AREA{"Area",
                         {id("owner", 'b'), record("rect", GRID_RECT), choice("role", ROLE), record("title", LABEL)}};
inline const Record IMAGE{"Image", {id("owner", 'b'), hash("asset"), record("rect", SCREEN_RECT)}};

// The seven entity maps in kind order: the top-level key, the identifier
// prefix, the kind word, the record, and where the entity's name is (a field,
// and within it a field of the sub-record, or none).
struct MapSpec {
  std::string_view key;
  char prefix;
  std::string_view word;
  const Record* record;
  std::optional<std::size_t> name_field;
  std::optional<std::size_t> name_subfield;
};

inline const std::array<MapSpec, 7> MAPS = {{
    {"blocks", 'b', "block", &BLOCK, 5, 0},
    {"pins", 'p', "pin", &PIN, 1, std::nullopt},
    {"routes", 'r', "route", &ROUTE, 1, std::nullopt},
    {"route_labels", 'x', "route-label", &ROUTE_LABEL, std::nullopt, std::nullopt},
    {"texts", 't', "text", &TEXT, 1, std::nullopt},
    {"areas", 'a', "area", &AREA, 3, 0},
    {"images", 'i', "image", &IMAGE, std::nullopt, std::nullopt},
}};

// --- normalisation: one spelling for every value ---

inline json::Value int_value(std::int64_t v) { return json::Value{v}; }
inline json::Value bad(std::string_view what) { return json::Value{"<unreadable " + std::string(what) + ">"}; }

inline std::optional<std::int64_t> as_int(const json::Value& v) {
  if (const auto* u = std::get_if<std::uint64_t>(&v.v)) return static_cast<std::int64_t>(*u);
  if (const auto* i = std::get_if<std::int64_t>(&v.v)) return *i;
  return std::nullopt;
}

// "b7", "b007", "b+7" -> 7.
inline std::optional<std::int64_t> id_number(std::string_view s, char prefix) {
  if (s.size() < 2 || s[0] != prefix) return std::nullopt;
  s.remove_prefix(1);
  if (s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
    if (n > 0xffffffffLL) return std::nullopt;
  }
  return n;
}

inline std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

json::Value normalise_record(const Record& r, const json::Value& v);

inline json::Value default_of(const FieldSpec& f) {
  switch (f.kind) {
    case Kind::Coord:
    case Kind::Extent:
    case Kind::Frac: return int_value(0);
    case Kind::Width: return json::Value{nullptr};
    case Kind::Bool: return json::Value{false};
    case Kind::Text: return json::Value{std::string()};
    case Kind::Id: return int_value(0);
    case Kind::Enum: return json::Value{std::string(f.names[0])};
    case Kind::Hash: return json::Value{std::string(64, '0')};
    case Kind::Record: return normalise_record(*f.record, json::Value{json::Object{}});
    case Kind::List: return json::Value{json::Array{}};
  }
  return bad("kind");
}

inline json::Value normalise(const FieldSpec& f, const json::Value& v) {
  switch (f.kind) {
    case Kind::Coord:
    case Kind::Extent:
    case Kind::Frac: {
      auto n = as_int(v);
      return n ? int_value(*n) : bad(f.name);
    }
    case Kind::Width: {
      if (std::holds_alternative<std::nullptr_t>(v.v)) return v;
      auto n = as_int(v);
      return n ? int_value(*n) : bad(f.name);
    }
    case Kind::Bool:
    case Kind::Text: return v;
    case Kind::Id: {
      const auto* s = std::get_if<std::string>(&v.v);
      auto n = s ? id_number(*s, f.prefix) : std::nullopt;
      return n ? int_value(*n) : bad(f.name);
    }
    case Kind::Enum: {
      if (std::holds_alternative<std::string>(v.v)) return v;
      const auto* o = std::get_if<json::Object>(&v.v);
      return o && o->size() == 1 ? json::Value{o->front().first} : bad(f.name);
    }
    case Kind::Hash: {
      const auto* s = std::get_if<std::string>(&v.v);
      return s ? json::Value{lower(*s)} : bad(f.name);
    }
    case Kind::Record: return normalise_record(*f.record, v);
    case Kind::List: {
      const auto* a = std::get_if<json::Array>(&v.v);
      if (!a) return bad(f.name);
      json::Array out;
      for (const auto& e : *a) out.push_back(normalise_record(*f.record, e));
      return json::Value{std::move(out)};
    }
  }
  return bad("kind");
}

// A record in either form -> the array of its field values in table order,
// every one present.
inline json::Value normalise_record(const Record& r, const json::Value& v) {
  json::Array out;
  if (const auto* o = std::get_if<json::Object>(&v.v)) {
    for (const auto& f : r.fields) {
      const json::Value* member = json::find(*o, f.name);
      out.push_back(member ? normalise(f, *member) : default_of(f));
    }
  } else if (const auto* a = std::get_if<json::Array>(&v.v)) {
    for (std::size_t i = 0; i < r.fields.size(); ++i)
      out.push_back(i < a->size() ? normalise(r.fields[i], (*a)[i]) : default_of(r.fields[i]));
  } else {
    return bad(r.name);
  }
  return json::Value{std::move(out)};
}

// A document reduced to its field values: what a comparison of documents
// sees, and what the edits change.
struct Model {
  std::string name;
  std::int64_t top = 0;
  std::array<std::map<std::int64_t, json::Value>, 7> maps;  // number -> normalised record
  std::map<std::string, json::Value> assets;                // lowercase hex -> the asset as stored
  friend bool operator==(const Model&, const Model&) = default;
};

// The model of a document's JSON text; nullopt when it is not one (or uses a
// spelling the table does not know).
inline std::optional<Model> model_of(std::string_view text) {
  auto tree = json::parse(text);
  if (!tree) return std::nullopt;
  const auto* top = std::get_if<json::Object>(&tree->v);
  if (!top) return std::nullopt;
  Model m;
  if (const auto* name = json::find(*top, "name")) {
    const auto* s = std::get_if<std::string>(&name->v);
    if (!s) return std::nullopt;
    m.name = *s;
  }
  if (const auto* t = json::find(*top, "top")) {
    const auto* s = std::get_if<std::string>(&t->v);
    auto n = s ? id_number(*s, 'b') : std::nullopt;
    if (!n) return std::nullopt;
    m.top = *n;
  }
  for (std::size_t k = 0; k < MAPS.size(); ++k) {
    const auto* map = json::find(*top, MAPS[k].key);
    if (!map) continue;
    const auto* entries = std::get_if<json::Object>(&map->v);
    if (!entries) return std::nullopt;
    for (const auto& [key, record] : *entries) {
      auto n = id_number(key, MAPS[k].prefix);
      if (!n) return std::nullopt;
      m.maps[k][*n] = normalise_record(*MAPS[k].record, record);
    }
  }
  if (const auto* assets = json::find(*top, "assets")) {
    const auto* entries = std::get_if<json::Object>(&assets->v);
    if (!entries) return std::nullopt;
    for (const auto& [key, asset] : *entries) m.assets[lower(key)] = asset;
  }
  return m;
}

// --- the comparison ---

struct Difference {
  char change;       // '+', '-' or 'M'
  std::string what;  // "block b2", "document", "asset <hex>"
  std::string name;  // the entity's name, empty when it has none
  std::vector<std::string> fields;
  friend bool operator==(const Difference&, const Difference&) = default;
};

// For test failures: "M block b2 [PSU] rect icon".
inline void PrintTo(const Difference& d, std::ostream* os) {
  *os << d.change << ' ' << d.what << " [" << d.name << "]";
  for (const auto& f : d.fields) *os << ' ' << f;
}

inline std::string name_in(const MapSpec& map, const json::Value& record) {
  if (!map.name_field) return {};
  const json::Value* v = &std::get<json::Array>(record.v)[*map.name_field];
  if (map.name_subfield) v = &std::get<json::Array>(v->v)[*map.name_subfield];
  const auto* s = std::get_if<std::string>(&v->v);
  return s ? *s : std::string("<unreadable name>");
}

// Every difference from a to b: the kinds in order, identifiers ascending,
// then the title block, then the assets by hash.
inline std::vector<Difference> differences(const Model& a, const Model& b) {
  std::vector<Difference> out;
  for (std::size_t k = 0; k < MAPS.size(); ++k) {
    const MapSpec& map = MAPS[k];
    std::map<std::int64_t, std::pair<const json::Value*, const json::Value*>> both;
    for (const auto& [n, r] : a.maps[k]) both[n].first = &r;
    for (const auto& [n, r] : b.maps[k]) both[n].second = &r;
    for (const auto& [n, pair] : both) {
      const std::string what = fmt::format("{} {}{}", map.word, map.prefix, n);
      const auto [ra, rb] = pair;
      if (!rb) {
        out.push_back({'-', what, name_in(map, *ra), {}});
      } else if (!ra) {
        out.push_back({'+', what, name_in(map, *rb), {}});
      } else {
        const auto& fa = std::get<json::Array>(ra->v);
        const auto& fb = std::get<json::Array>(rb->v);
        std::vector<std::string> fields;
        for (std::size_t i = 0; i < map.record->fields.size(); ++i)
          if (!(fa[i] == fb[i])) fields.emplace_back(map.record->fields[i].name);
        if (!fields.empty()) out.push_back({'M', what, name_in(map, *rb), std::move(fields)});
      }
    }
  }
  std::vector<std::string> title;
  if (a.name != b.name) title.emplace_back("name");
  if (a.top != b.top) title.emplace_back("top");
  if (!title.empty()) out.push_back({'M', "document", "", std::move(title)});
  std::map<std::string, int> assets;
  for (const auto& [h, asset] : a.assets) assets[h] |= 1;
  for (const auto& [h, asset] : b.assets) assets[h] |= 2;
  for (const auto& [h, where] : assets)
    if (where != 3) out.push_back({where == 1 ? '-' : '+', "asset " + h, "", {}});
  return out;
}

// --- random values and edits ---

// Names with every kind of character a writer must escape or keep.
inline constexpr std::array<std::string_view, 13> TEXTS = {
    "",
    "clk",
    "say \"hi\"",
    "back\\slash",
    "tab\there\nnewline",
    "ctl\x01\x1f end",
    std::string_view("nul\0end", 7),
    "Décodeur ✓",
    "日本語の名前",
    "emoji 🎛️",
    "quote\" and \\ both",
    "slash / ok",
    "\x7f del",
};

inline std::string random_hash(Random& rnd) {
  std::string h;
  for (int i = 0; i < 64; ++i) h += "0123456789abcdef"[rnd.below(16)];
  return h;
}

json::Value random_record(const Record& r, Random& rnd);

inline json::Value random_value(const FieldSpec& f, Random& rnd) {
  switch (f.kind) {
    case Kind::Coord: return int_value(rnd.chance(10) ? (rnd.chance(50) ? 1048576 : -1048576) : rnd.between(-999, 999));
    case Kind::Extent: return int_value(rnd.chance(10) ? 1048576 : rnd.between(0, 99));
    case Kind::Frac: {
      constexpr std::int64_t range = std::int64_t{1} << 48;
      if (rnd.chance(10)) return int_value(rnd.chance(50) ? range : -range);
      return int_value(static_cast<std::int64_t>(rnd.next() % 2000001) - 1000000);
    }
    case Kind::Width:
      if (rnd.chance(40)) return json::Value{nullptr};
      return int_value(rnd.chance(10) ? 4294967295LL : rnd.below(400));
    case Kind::Bool: return json::Value{rnd.chance(50)};
    case Kind::Text: return json::Value{std::string(TEXTS[rnd.below(TEXTS.size())])};
    case Kind::Id: return int_value(rnd.below(40));
    case Kind::Enum: return json::Value{std::string(f.names[rnd.below(static_cast<std::uint32_t>(f.names.size()))])};
    case Kind::Hash: return json::Value{rnd.chance(50) ? std::string(64, '0') : random_hash(rnd)};
    case Kind::Record: return random_record(*f.record, rnd);
    case Kind::List: {
      json::Array items;
      const std::uint32_t n = rnd.below(4);
      for (std::uint32_t i = 0; i < n; ++i) items.push_back(random_record(*f.record, rnd));
      return json::Value{std::move(items)};
    }
  }
  return bad("kind");
}

inline json::Value random_record(const Record& r, Random& rnd) {
  json::Array out;
  for (const auto& f : r.fields) out.push_back(rnd.chance(30) ? default_of(f) : random_value(f, rnd));
  return json::Value{std::move(out)};
}

// Changes one field of a normalised record (within a sub-record or a list,
// sometimes one level down) to another value.
inline void edit_record(const Record& r, json::Value& record, Random& rnd) {
  auto& fields = std::get<json::Array>(record.v);
  const std::size_t i = rnd.below(static_cast<std::uint32_t>(r.fields.size()));
  const FieldSpec& f = r.fields[i];
  if (f.kind == Kind::Record && rnd.chance(70)) {
    edit_record(*f.record, fields[i], rnd);
    return;
  }
  if (f.kind == Kind::List) {
    auto& items = std::get<json::Array>(fields[i].v);
    if (!items.empty() && rnd.chance(50)) {
      edit_record(*f.record, items[rnd.below(static_cast<std::uint32_t>(items.size()))], rnd);
    } else if (!items.empty() && rnd.chance(50)) {
      items.erase(items.begin() + rnd.below(static_cast<std::uint32_t>(items.size())));
    } else {
      items.push_back(random_record(*f.record, rnd));
    }
    return;
  }
  for (int tries = 0; tries < 20; ++tries) {
    json::Value v = random_value(f, rnd);
    if (!(v == fields[i])) {
      fields[i] = std::move(v);
      return;
    }
  }
}

// One random edit of the document: a field changed, an entity added or
// removed, the title changed, an asset added or removed.
inline void edit(Model& m, Random& rnd) {
  const std::uint32_t what = rnd.below(100);
  const std::size_t k = rnd.below(7);
  auto& map = m.maps[k];
  const Record& r = *MAPS[k].record;
  const auto pick = [&]() { return std::next(map.begin(), rnd.below(static_cast<std::uint32_t>(map.size()))); };
  if (what < 50 && !map.empty()) {
    edit_record(r, pick()->second, rnd);
  } else if (what < 65) {
    const std::int64_t next = map.empty() ? 1 : map.rbegin()->first + 1 + rnd.below(3);
    std::int64_t number = rnd.chance(30) ? rnd.below(60) : next;
    while (map.contains(number)) ++number;
    map[number] = rnd.chance(20) ? normalise_record(r, json::Value{json::Object{}}) : random_record(r, rnd);
  } else if (what < 80 && !map.empty()) {
    map.erase(pick());
  } else if (what < 87) {
    if (rnd.chance(50)) {
      m.name = std::string(TEXTS[rnd.below(TEXTS.size())]);
    } else {
      m.top = rnd.below(20);
    }
  } else if (what < 94 || m.assets.empty()) {
    json::Object svg;
    svg.emplace_back("svg", json::Value{std::string("<svg/>")});
    m.assets[random_hash(rnd)] = json::Value{std::move(svg)};
  } else {
    m.assets.erase(std::next(m.assets.begin(), rnd.below(static_cast<std::uint32_t>(m.assets.size()))));
  }
}

// --- writing ---

struct Spelling {
  // Every record in its object form, all fields in table order, ids and
  // hashes in their plain form: as the editor writes.
  bool plain = false;
  // Every record in its array form (with every field), otherwise plain.
  bool arrays = false;
};

inline void put_text(std::string& out, std::string_view s, Random& rnd, bool plain) {
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n' && (plain || rnd.chance(50))) {
      out += "\\n";
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else if (!plain && c == '/' && rnd.chance(50)) {
      out += "\\/";
    } else if (!plain && c < 0x80 && rnd.chance(5)) {
      out += fmt::format("\\u{:04X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

inline void put_id(std::string& out, char prefix, std::int64_t n, Random& rnd, bool plain) {
  out += prefix;
  if (!plain && rnd.chance(15)) out += rnd.chance(50) ? "+" : "00";
  out += std::to_string(n);
}

inline void put_tree(std::string& out, const json::Value& v, Random& rnd) {
  std::visit(
      [&]<class T>(const T& x) {
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          put_text(out, x, rnd, true);
        } else if constexpr (std::is_same_v<T, json::Array>) {
          out += '[';
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) out += ',';
            put_tree(out, x[i], rnd);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, json::Object>) {
          out += '{';
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) out += ',';
            put_text(out, x[i].first, rnd, true);
            out += ':';
            put_tree(out, x[i].second, rnd);
          }
          out += '}';
        } else {
          out += fmt::format("{}", x);
        }
      },
      v.v);
}

void put_record(std::string& out, const Record& r, const json::Value& record, Random& rnd, const Spelling& sp);

inline void put_value(std::string& out, const FieldSpec& f, const json::Value& v, Random& rnd, const Spelling& sp) {
  const bool plain = sp.plain || sp.arrays;
  switch (f.kind) {
    case Kind::Coord:
    case Kind::Extent:
    case Kind::Frac:
    case Kind::Width:
    case Kind::Bool: put_tree(out, v, rnd); return;
    case Kind::Text: put_text(out, std::get<std::string>(v.v), rnd, plain); return;
    case Kind::Id:
      out += '"';
      put_id(out, f.prefix, *as_int(v), rnd, plain);
      out += '"';
      return;
    case Kind::Enum:
      if (!plain && rnd.chance(15)) {
        out += '{';
        put_text(out, std::get<std::string>(v.v), rnd, true);
        out += ":null}";
      } else {
        put_text(out, std::get<std::string>(v.v), rnd, true);
      }
      return;
    case Kind::Hash: {
      std::string h = std::get<std::string>(v.v);
      if (!plain && rnd.chance(20))
        for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      out += '"' + h + '"';
      return;
    }
    case Kind::Record: put_record(out, *f.record, v, rnd, sp); return;
    case Kind::List: {
      const auto& items = std::get<json::Array>(v.v);
      out += '[';
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        put_record(out, *f.record, items[i], rnd, sp);
      }
      out += ']';
      return;
    }
  }
}

// A normalised record in one of its spellings.
inline void put_record(std::string& out, const Record& r, const json::Value& record, Random& rnd, const Spelling& sp) {
  const auto& fields = std::get<json::Array>(record.v);
  const std::size_t n = r.fields.size();
  if (sp.arrays || (!sp.plain && rnd.chance(30))) {
    // The array form, with the trailing defaults left out (or some of them).
    std::size_t count = n;
    if (!sp.arrays) {
      while (count > 0 && fields[count - 1] == default_of(r.fields[count - 1])) --count;
      if (rnd.chance(30)) count += rnd.below(static_cast<std::uint32_t>(n - count + 1));
    }
    out += '[';
    for (std::size_t i = 0; i < count; ++i) {
      if (i) out += ',';
      put_value(out, r.fields[i], fields[i], rnd, sp);
    }
    out += ']';
    return;
  }
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < n; ++i)
    if (sp.plain || !(fields[i] == default_of(r.fields[i])) || rnd.chance(50)) order.push_back(i);
  if (!sp.plain && rnd.chance(40)) {
    for (std::size_t i = order.size(); i > 1; --i)
      std::swap(order[i - 1], order[rnd.below(static_cast<std::uint32_t>(i))]);
  }
  out += '{';
  bool first = true;
  const auto comma = [&] {
    if (!first) out += ',';
    first = false;
  };
  if (!sp.plain && rnd.chance(10)) {
    comma();
    out += R"("note":{"by":"someone","tags":[1,"two",null,{"x":[]}]})";
  }
  for (const std::size_t i : order) {
    comma();
    out += '"';
    out += r.fields[i].name;
    out += "\":";
    put_value(out, r.fields[i], fields[i], rnd, sp);
  }
  out += '}';
}

// The document's JSON text in a random spelling (or the plain or the array
// one): top-level keys in any order, empty maps sometimes left out, an
// unknown key sometimes added.
inline std::string write(const Model& m, Random& rnd, const Spelling& sp = {}) {
  std::vector<std::string> parts;
  parts.push_back(R"("version":3)");
  {
    std::string name = "\"name\":";
    put_text(name, m.name, rnd, sp.plain);
    if (sp.plain || !m.name.empty() || rnd.chance(50)) parts.push_back(std::move(name));
  }
  if (sp.plain || m.top != 0 || rnd.chance(50)) {
    std::string top = "\"top\":\"";
    put_id(top, 'b', m.top, rnd, sp.plain);
    parts.push_back(top + '"');
  }
  for (std::size_t k = 0; k < MAPS.size(); ++k) {
    if (m.maps[k].empty() && !sp.plain && rnd.chance(50)) continue;
    std::string map = fmt::format("\"{}\":{{", MAPS[k].key);
    bool first = true;
    for (const auto& [n, record] : m.maps[k]) {
      if (!first) map += ',';
      first = false;
      map += '"';
      put_id(map, MAPS[k].prefix, n, rnd, sp.plain);
      map += "\":";
      put_record(map, *MAPS[k].record, record, rnd, sp);
    }
    parts.push_back(map + '}');
  }
  if (sp.plain || !m.assets.empty() || rnd.chance(50)) {
    std::string assets = R"("assets":{)";
    bool first = true;
    for (const auto& [h, asset] : m.assets) {
      if (!first) assets += ',';
      first = false;
      std::string key = h;
      if (!sp.plain && rnd.chance(20))
        for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      assets += '"' + key + "\":";
      put_tree(assets, asset, rnd);
    }
    parts.push_back(assets + '}');
  }
  if (!sp.plain) {
    if (rnd.chance(20)) parts.emplace_back(R"("comment":{"editor":"0.9","blocks":[1,2]})");
    for (std::size_t i = parts.size(); i > 1; --i)
      std::swap(parts[i - 1], parts[rnd.below(static_cast<std::uint32_t>(i))]);
  }
  std::string out = "{";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sp.plain ? "," : rnd.chance(20) ? ",\n  " : ",";
    out += parts[i];
  }
  return out + '}';
}

}  // namespace loomstave_test::doc_tree
