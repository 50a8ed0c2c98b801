/*
 * Builds a value tree from JSON text by recursive descent over a Reader, and looks up object
 * members by binary search. parse calls read_value once for the whole text, and read_value calls
 * itself for each array item and object member, so the first error drops the partly built tree and
 * goes straight up. An object's members are put in key order once its last one is read. find
 * relies on that order, and equality uses it to ignore the order the members were written in.
 */
#include "json/value.hpp"

#include <algorithm>

namespace loomstave_json {

// Values holding different variant alternatives are unequal, so an unsigned 1 differs from a
// double 1.0.
bool operator==(const Value& a, const Value& b) { return a.v == b.v; }

namespace {

// Sorts the members by key and keeps the last of each repeated key.
void normalise(Object& members) {
  auto less = [](const auto& a, const auto& b) { return a.first < b.first; };
  // Objects written canonically arrive sorted; small ones are sorted in place
  // (stable, so a repeated key's last value stays last).
  if (std::is_sorted(members.begin(), members.end(), less)) {
    // nothing to move
  } else if (members.size() <= 16) {
    // Lists of zero or one member count as sorted, so begin() + 1 is valid here.
    for (auto it = members.begin() + 1; it != members.end(); ++it) {
      auto at = std::upper_bound(members.begin(), it, *it, less);
      std::rotate(at, it, it + 1);
    }
  } else {
    std::stable_sort(members.begin(), members.end(), less);
  }
  std::size_t out = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Keys a, a, b: the first a is skipped, the second moves to slot 0 and b to slot 1, leaving
    // out at 2.
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    if (out != i) members[out] = std::move(members[i]);
    ++out;
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(out), members.end());
}

}  // namespace

Result<Value> read_value(Reader& reader) {
  auto type = reader.peek();
  if (!type) return std::unexpected(std::move(type.error()));
  std::string scratch;
  switch (*type) {
    case Type::Null: {
      auto r = reader.null_if_present();
      if (!r) return std::unexpected(std::move(r.error()));
      return Value{nullptr};
    }
    case Type::Bool: {
      auto r = reader.boolean();
      if (!r) return std::unexpected(std::move(r.error()));
      return Value{*r};
    }
    case Type::Number: {
      auto r = reader.number("a number");
      if (!r) return std::unexpected(std::move(r.error()));
      switch (r->kind) {
        case Number::Kind::Unsigned: return Value{r->u};
        case Number::Kind::Signed: return Value{r->i};
        case Number::Kind::Float: break;
      }
      return Value{r->f};
    }
    case Type::String: {
      auto r = reader.string(scratch);
      if (!r) return std::unexpected(std::move(r.error()));
      return Value{std::string(*r)};
    }
    case Type::Array: {
      if (auto st = reader.begin_array(); !st) return std::unexpected(std::move(st.error()));
      Array items;
      for (;;) {
        auto more = reader.element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto item = read_value(reader);
        if (!item) return item;
        items.push_back(std::move(*item));
      }
      return Value{std::move(items)};
    }
    case Type::Object: break;
  }
  if (auto st = reader.begin_object(); !st) return std::unexpected(std::move(st.error()));
  Object members;
  for (;;) {
    auto key = reader.key(scratch);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    // The key gets its own string before the reader moves on and scratch is reused for the next
    // key.
    std::string name(**key);
    auto item = read_value(reader);
    if (!item) return item;
    members.emplace_back(std::move(name), std::move(*item));
  }
  normalise(members);
  return Value{std::move(members)};
}

Result<Value> parse(std::string_view text) {
  Reader reader(text);
  auto value = read_value(reader);
  if (!value) return value;
  // Without this, "1 2" would be accepted as 1.
  if (auto st = reader.finish(); !st) return std::unexpected(std::move(st.error()));
  return value;
}

const Value* find(const Object& object, std::string_view key) {
  auto it = std::lower_bound(object.begin(), object.end(), key,
                             [](const auto& member, std::string_view k) { return member.first < k; });
  // lower_bound gives the first key not less than the one sought: with a and c, b lands on c,
  // hence the equality test.
  if (it == object.end() || it->first != key) return nullptr;
  return &it->second;
}

}  // namespace loomstave_json
