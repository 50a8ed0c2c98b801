/*
 * Compares two documents by walking their sorted maps in step, and renders the resulting changes
 * as text, JSON or counts. The field tables that drive the comparison also supply the key names
 * listed for a modified entity, so a field missing from a table cannot be named there. The
 * renderers work from the change list alone and never go back to the documents. Kinds and change
 * types are turned into words by array position, which ties the word arrays to the order of the
 * enum and of the reference variant.
 */
#include "doc/diff.hpp"

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "doc/entity_fields.hpp"
#include "json/lex.hpp"

namespace loomstave_doc::diff {

namespace {

namespace lex = loomstave_json::lex;

// The title block's keys stand among the document's top-level keys rather
// than in a record of their own; compared through a table all the same.
constexpr std::array<Field<TitleBlock>, 2> TITLE_FIELDS = {
    field<&TitleBlock::name>("name"),
    field<&TitleBlock::top>("top"),
};

// The text an entity is shown by, or nullptr for kinds that have none.
const std::string* name_of(const Block& e) { return &e.title.name; }
const std::string* name_of(const Pin& e) { return &e.name; }
const std::string* name_of(const Route& e) { return &e.name; }
const std::string* name_of(const RouteLabel&) { return nullptr; }
const std::string* name_of(const Text& e) { return &e.text; }
const std::string* name_of(const Area& e) { return &e.title.name; }
const std::string* name_of(const Image&) { return nullptr; }

// Treats an empty text like a kind without one, so the renderers need to test only whether the
// optional is set. The text is copied, so a change does not depend on the entity staying alive.
template <class T>
std::optional<std::string> shown_name(const T& entity) {
  const std::string* name = name_of(entity);
  if (name == nullptr || name->empty()) return std::nullopt;
  return *name;
}

// Keys come out in table order because the table is walked front to back. Only the views are
// copied, not the key text.
template <class T, std::size_t N>
std::vector<std::string_view> fields_that_differ(const std::array<Field<T>, N>& fields, const T& a, const T& b) {
  std::vector<std::string_view> out;
  for (const Field<T>& f : fields)
    if (!f.same(a, b)) out.push_back(f.key);
  return out;
}

// One merge of two maps sorted by identifier.
template <class K, class T, std::size_t N>
void compare_map(const EntityMap<K, T>& a, const EntityMap<K, T>& b, const std::array<Field<T>, N>& fields,
                 std::vector<Change>& out) {
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() || j != b.end()) {
    // The smaller key is the one the other map lacks, and an exhausted map counts as having the
    // larger key. For b1, b3 against b1, b2, b3: b1 pairs up, then b2 is below b3 and is reported
    // as added while i stays put, then b3 pairs up. The end tests come first so that neither
    // iterator is dereferenced past its map.
    if (j == b.end() || (i != a.end() && i->first < j->first)) {
      out.push_back(Change{ChangeKind::Removed, i->first, shown_name(*i->second), {}});
      ++i;
    } else if (i == a.end() || j->first < i->first) {
      out.push_back(Change{ChangeKind::Added, j->first, shown_name(*j->second), {}});
      ++j;
    } else {
      // The whole record first: most entities are unchanged, and the
      // defaulted operator== is one pass without the table's indirect calls.
      if (i->second != j->second && !(*i->second == *j->second)) {
        // Only a pair already known to differ pays for the field by field pass that names the
        // keys. The name is the one in b, so a renamed entity appears under its new name.
        out.push_back(Change{ChangeKind::Modified, j->first, shown_name(*j->second),
                             fields_that_differ(fields, *i->second, *j->second)});
      }
      ++i;
      ++j;
    }
  }
}

void compare_assets(const AssetMap& a, const AssetMap& b, std::vector<Change>& out) {
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() || j != b.end()) {
    if (j == b.end() || (i != a.end() && i->first < j->first)) {
      out.push_back(Change{ChangeKind::Removed, i->first, std::nullopt, {}});
      ++i;
    } else if (i == a.end() || j->first < i->first) {
      out.push_back(Change{ChangeKind::Added, j->first, std::nullopt, {}});
      ++j;
    } else {
      // Equal hashes end the matter: the payloads are not compared.
      ++i;
      ++j;
    }
  }
}

// The kinds in the order of the stat lines: the entity kinds, the document,
// the artwork.
constexpr std::size_t KIND_COUNT = 9;
// Positions matter: kind_slot returns indexes into this array, with 7 for the document and 8 for
// the asset, and stat_lines prints in this order.
constexpr std::array<std::string_view, KIND_COUNT> KIND_WORDS = {
    BlockKind::word, PinKind::word,   RouteKind::word, RouteLabelKind::word,           TextKind::word,
    AreaKind::word,  ImageKind::word, "document",      loomstave_doc::AssetKind::word,
};

// The place of a reference's kind in KIND_WORDS. The variant holds the
// document first, then the seven entity kinds in kind order, then the asset.
std::size_t kind_slot(const EntityRef& what) {
  const std::size_t index = what.value().index();
  // These checks pin the number of alternatives and the places of the block, the image and the
  // asset. The kinds between them, alternatives 2 to 6, must be kept in the order of KIND_WORDS by
  // hand.
  static_assert(std::variant_size_v<EntityRef::Value> == KIND_COUNT);
  static_assert(std::is_same_v<std::variant_alternative_t<1, EntityRef::Value>, Id<BlockKind>>);
  static_assert(std::is_same_v<std::variant_alternative_t<7, EntityRef::Value>, Id<ImageKind>>);
  static_assert(std::is_same_v<std::variant_alternative_t<8, EntityRef::Value>, Hash<AssetKind>>);
  // The document moves from the front to slot 7, which shifts the entity kinds down by one: a
  // block goes from 1 to 0, an image from 7 to 6. The asset stays at 8.
  return index == 0 ? 7 : index == 8 ? 8 : index - 1;
}

// Indexed by the value of ChangeKind, so the order must follow the enum's declaration.
constexpr std::array<std::string_view, 3> CHANGE_WORDS = {"added", "removed", "modified"};

std::string_view change_word(ChangeKind kind) { return CHANGE_WORDS[static_cast<std::size_t>(kind)]; }

}  // namespace

std::vector<Change> changes(const Document& a, const Document& b) {
  const Content& ca = a.content();
  const Content& cb = b.content();
  std::vector<Change> out;
  compare_map(ca.blocks, cb.blocks, BLOCK_FIELDS, out);
  compare_map(ca.pins, cb.pins, PIN_FIELDS, out);
  compare_map(ca.routes, cb.routes, ROUTE_FIELDS, out);
  compare_map(ca.route_labels, cb.route_labels, ROUTE_LABEL_FIELDS, out);
  compare_map(ca.texts, cb.texts, TEXT_FIELDS, out);
  compare_map(ca.areas, cb.areas, AREA_FIELDS, out);
  compare_map(ca.images, cb.images, IMAGE_FIELDS, out);
  // The title block has no identifier to merge on, so its two fields are compared directly, and an
  // empty result adds no change. Its place between the images and the assets is part of the
  // promised order.
  if (auto title = fields_that_differ(TITLE_FIELDS, ca.title, cb.title); !title.empty())
    out.push_back(Change{ChangeKind::Modified, EntityRef{}, std::nullopt, std::move(title)});
  compare_assets(ca.assets, cb.assets, out);
  return out;
}

std::string line(const Change& change) {
  std::string out;
  out += change.change == ChangeKind::Added ? '+' : change.change == ChangeKind::Removed ? '-' : 'M';
  out += ' ';
  change.what.append_to(out);
  if (change.name) {
    out += ' ';
    lex::append_string_literal(out, *change.name);
  }
  for (std::size_t i = 0; i < change.fields.size(); ++i) {
    out += i == 0 ? ": " : ", ";
    out += change.fields[i];
  }
  return out;
}

std::string json_line(const Change& change) {
  std::string out = "{\"change\":\"";
  out += change_word(change.change);
  out += "\",\"kind\":\"";
  out += KIND_WORDS[kind_slot(change.what)];
  out += "\",\"id\":";
  // Visits the alternative held inside the reference, since the kind already has its own key and
  // the id must be the bare identifier. The choice is made by type at compile time, so the
  // document's case contains no append_to call.
  std::visit(
      [&out]<class V>(const V& v) {
        if constexpr (std::is_same_v<V, EntityRef::Document>) {
          out += "null";
        } else {
          // Identifiers and hex digits hold nothing to escape.
          out += '"';
          v.append_to(out);
          out += '"';
        }
      },
      change.what.value());
  out += ",\"name\":";
  if (change.name) {
    lex::append_string_literal(out, *change.name);
  } else {
    // A bare null, without quotes, keeps a missing name distinct from an entity whose name is the
    // text "null".
    out += "null";
  }
  out += ",\"fields\":[";
  for (std::size_t i = 0; i < change.fields.size(); ++i) {
    if (i != 0) out += ',';
    lex::append_string_literal(out, change.fields[i]);
  }
  out += "]}";
  return out;
}

std::vector<std::string> stat_lines(const std::vector<Change>& changes) {
  std::array<std::array<std::size_t, 3>, KIND_COUNT> counts{};
  // The second index is the enum value, so each row holds added, removed, modified in that order,
  // and the structured binding below relies on it.
  for (const Change& c : changes) ++counts[kind_slot(c.what)][static_cast<std::size_t>(c.change)];
  std::vector<std::string> out;
  for (std::size_t k = 0; k < KIND_COUNT; ++k) {
    const auto& [added, removed, modified] = counts[k];
    if (added + removed + modified == 0) continue;
    out.push_back(fmt::format("{}: {} added, {} removed, {} modified", KIND_WORDS[k], added, removed, modified));
  }
  // The total counts changes, not fields: two blocks added and a title block with both fields
  // changed make "3 changes".
  out.push_back(changes.size() == 1 ? std::string("1 change") : fmt::format("{} changes", changes.size()));
  return out;
}

}  // namespace loomstave_doc::diff
