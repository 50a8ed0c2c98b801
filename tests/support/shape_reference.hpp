// Reader::integers_shaped against the general reads it stands for, for the
// reader's tests and the document fuzz target: the same text read once with
// the shortcut and once key by key (begin_object, key(), element(), i64()),
// in the same place of an enclosing value, must agree on the integers and on
// everything the reader shows afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"

namespace loomstave_test {

// Reads a shape's text key by key: the integers, when the text is that shape
// read the general way (white space allowed wherever the reads allow it) and
// each integer lies within its bounds; nullopt otherwise.
inline std::optional<std::vector<std::int64_t>> read_shape_by_keys(loomstave_json::Reader& r, std::string_view shape,
                                                                   std::span<const std::int64_t> lo,
                                                                   std::span<const std::int64_t> hi) {
  std::string scratch;
  std::vector<std::int64_t> out;
  std::vector<char> open;
  // A value inside an array is announced by element().
  const auto value_follows = [&] {
    if (open.empty() || open.back() != '[') return true;
    auto more = r.element();
    return more && *more;
  };
  for (std::size_t i = 0; i < shape.size();) {
    const char c = shape[i];
    if (c == '{' || c == '[') {
      if (!value_follows()) return std::nullopt;
      if (!(c == '{' ? r.begin_object() : r.begin_array())) return std::nullopt;
      open.push_back(c);
      ++i;
    } else if (c == '"') {
      const std::size_t close = shape.find('"', i + 1);
      auto key = r.key(scratch);
      if (!key || !*key || **key != shape.substr(i + 1, close - i - 1)) return std::nullopt;
      i = close + 2;  // past the quote and the colon
    } else if (c == '#') {
      if (!value_follows()) return std::nullopt;
      auto v = r.i64();
      const std::size_t k = out.size();
      if (!v || *v < lo[k] || *v > hi[k]) return std::nullopt;
      out.push_back(*v);
      ++i;
    } else if (c == '}') {
      auto key = r.key(scratch);
      if (!key || *key) return std::nullopt;
      open.pop_back();
      ++i;
    } else if (c == ']') {
      auto more = r.element();
      if (!more || *more) return std::nullopt;
      open.pop_back();
      ++i;
    } else {
      ++i;  // a comma: the next key() or element() reads it
    }
  }
  return out;
}

struct ShapeOutcome {
  bool taken = false;    // integers_shaped took the text
  std::string mismatch;  // empty when the two reads agree
};

namespace detail {

// What a reader shows: its position, the last value's bounds, where its
// errors would be placed, and how the rest of the text reads.
inline std::string state_of(loomstave_json::Reader& r, std::string_view rest_keys) {
  std::string s = std::to_string(r.offset()) + " " + std::to_string(r.value_start()) + " " +
                  std::to_string(r.value_end()) + " " + r.error_here("e").display() + " " +
                  r.error_on_value("e").display();
  std::string scratch;
  if (!rest_keys.empty()) {
    // Inside the enclosing object: its remaining keys, then its end.
    for (;;) {
      auto key = r.key(scratch);
      if (!key) return s + " | " + key.error().display();
      if (!*key) break;
      s += " | ";
      s += **key;
      if (auto v = r.skip(); !v) return s + " " + v.error().display();
    }
  }
  auto end = r.finish();
  return s + (end ? " | end" : " | " + end.error().display());
}

}  // namespace detail

// Reads `text` as Shape at the top level (`inside` false), or as the value of
// the key "k" of an object that goes on after it (`inside` true: the text is
// then wrapped as {"k":TEXT,"z":1}), with the shortcut and key by key.
template <loomstave_json::IntegerShape Shape>
ShapeOutcome compare_shaped(std::string_view text, bool inside, const std::int64_t (&lo)[Shape.holes],
                            const std::int64_t (&hi)[Shape.holes]) {
  const std::string whole = inside ? "{\"k\":" + std::string(text) + ",\"z\":1}" : std::string(text);
  loomstave_json::Reader a(whole);
  loomstave_json::Reader b(whole);
  std::string scratch;
  if (inside) {
    if (!a.begin_object() || !b.begin_object() || !a.key_is("k")) return {false, "the wrapper did not read"};
    auto key = b.key(scratch);
    if (!key || !*key) return {false, "the wrapper did not read"};
  }
  const std::string before =
      std::to_string(a.offset()) + " " + std::to_string(a.value_start()) + " " + std::to_string(a.value_end());
  std::int64_t got[Shape.holes];
  ShapeOutcome outcome;
  outcome.taken = a.integers_shaped<Shape>(lo, hi, got);
  if (!outcome.taken) {
    const std::string after =
        std::to_string(a.offset()) + " " + std::to_string(a.value_start()) + " " + std::to_string(a.value_end());
    if (after != before) outcome.mismatch = "refused, but consumed: " + before + " -> " + after;
    return outcome;
  }
  const auto want = read_shape_by_keys(b, std::string_view(Shape.text, sizeof Shape.text), lo, hi);
  if (!want) {
    outcome.mismatch = "taken, but the key-by-key read refuses it";
    return outcome;
  }
  for (std::size_t i = 0; i < Shape.holes; ++i) {
    if ((*want)[i] != got[i]) outcome.mismatch += "integer " + std::to_string(i) + " differs; ";
  }
  const std::string sa = detail::state_of(a, inside ? "z" : "");
  const std::string sb = detail::state_of(b, inside ? "z" : "");
  if (sa != sb) outcome.mismatch += "shortcut [" + sa + "] key by key [" + sb + "]";
  return outcome;
}

}  // namespace loomstave_test
