// Canonical bytes: of a generic JSON value (write_canonical) and of a row
// held in memory (canonical_bytes), through the raw-buffer writers of
// internal/record_parts.hpp.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/record_parts.hpp"
#include "json/lex.hpp"
#include "json/value.hpp"
#include "store/manifest/record.hpp"

namespace loomstave_store {

namespace json = loomstave_json;
namespace lex = loomstave_json::lex;
namespace doc = loomstave_doc;

namespace record_parts {

namespace {

// N counts the closing NUL of the literal, so N - 1 bytes are copied: "null" has N = 5 and writes
// 4. Like the other put_ writers it returns the position after its last byte and checks no bounds;
// the caller must have reserved the room.
template <std::size_t N>
inline char* put_text(char* w, const char (&literal)[N]) noexcept {
  std::memcpy(w, literal, N - 1);
  return w + (N - 1);
}

// Copies the bytes as they are, without escaping, so it suits only text known to hold no quote,
// backslash or control character. Other text goes through put_string.
inline char* put_bytes(char* w, std::string_view bytes) noexcept {
  std::memcpy(w, bytes.data(), bytes.size());
  return w + bytes.size();
}

}  // namespace

char* put_string(char* w, std::string_view text) noexcept { return lex::put_string_literal(w, text); }

namespace {

template <class Int>
inline char* put_int(char* w, Int value) noexcept {
  // The error code of to_chars is not looked at, so kIntRoom has to cover the longest 64-bit
  // integer: 20 characters, for 18446744073709551615 as for -9223372036854775808.
  return std::to_chars(w, w + kIntRoom, value).ptr;
}

inline char* put_hex32(char* w, const std::array<std::uint8_t, 32>& bytes) noexcept {
  return lex::encode_hex(bytes.data(), bytes.size(), w);
}

inline char* put_digest(char* w, const Digest& d) noexcept {
  *w++ = '"';
  w = put_hex32(w, d.bytes);
  *w++ = '"';
  return w;
}

// Writes the prefix and the unpadded decimal number, as in b12, without quotes: put_ref places an
// id inside a longer quoted text, and put_row adds the quotes itself.
inline char* put_id(char* w, char prefix, std::uint32_t number) noexcept {
  *w++ = prefix;
  return put_int(w, number);
}

// "document", "block b12", "asset <64 hex digits>", quoted. Reference texts
// hold only letters, digits, '-' and one space: nothing to escape.
char* put_ref(char* w, const doc::EntityRef& ref) noexcept {
  *w++ = '"';
  std::visit(
      [&w]<class T>(const T& v) {
        if constexpr (std::is_same_v<T, doc::EntityRef::Document>) {
          w = put_text(w, "document");
        } else if constexpr (std::is_same_v<T, doc::Hash<doc::AssetKind>>) {
          w = put_bytes(w, doc::AssetKind::word);
          *w++ = ' ';
          w = put_hex32(w, v.bytes);
        } else {
          // Every remaining alternative lands here and must offer Kind::word, Kind::prefix and
          // number(), or the build stops.
          w = put_bytes(w, T::Kind::word);
          *w++ = ' ';
          w = put_id(w, T::Kind::prefix, v.number());
        }
      },
      ref.value());
  *w++ = '"';
  return w;
}

}  // namespace

// Writes the shortest digits in one of four layouts, chosen by the decimal exponent e of the first
// digit and the digit count n. A finite result always holds a point or an exponent, so it can't be
// mistaken for an integer.
char* put_float(char* w, double value) noexcept {
  // JSON has no spelling for NaN or the infinities, so all of them become null and the value is
  // lost to a reader.
  if (!std::isfinite(value)) return put_text(w, "null");
  // Negative zero also equals 0, so only the sign bit keeps "-0.0" apart from "0.0". Zero leaves
  // here and never reaches the digit search.
  if (value == 0) {
    if (std::signbit(value)) *w++ = '-';
    return put_text(w, "0.0");
  }
  const lex::ShortestDigits shortest = lex::shortest_digits(value);
  const char* const digits = shortest.digits;
  const int n = shortest.count;
  const int e = shortest.exponent;
  if (std::signbit(value)) *w++ = '-';

  // A whole number: 1500 has digits 15, n = 2 and e = 3, so e - n + 1 = 2 zeros follow and the
  // text is 1500.0.
  if (e >= -5 && e <= 15 && e >= n - 1) {
    std::memcpy(w, digits, static_cast<std::size_t>(n));
    w += n;
    for (int z = 0; z < e - n + 1; ++z) *w++ = '0';
    *w++ = '.';
    *w++ = '0';
  } else if (e >= 0 && e < n - 1 && e <= 15) {
    // The point falls among the digits: 12.5 has digits 125 and e = 1, so e + 1 = 2 digits go
    // before it and n - e - 1 = 1 after.
    std::memcpy(w, digits, static_cast<std::size_t>(e + 1));
    w += e + 1;
    *w++ = '.';
    std::memcpy(w, digits + e + 1, static_cast<std::size_t>(n - e - 1));
    w += n - e - 1;
  } else if (e >= -5 && e < 0) {
    *w++ = '0';
    *w++ = '.';
    // A small fraction: 0.00012 has digits 12 and e = -4, so -e - 1 = 3 zeros stand between the
    // point and the digits.
    for (int z = 0; z < -e - 1; ++z) *w++ = '0';
    std::memcpy(w, digits, static_cast<std::size_t>(n));
    w += n;
  } else {
    *w++ = digits[0];
    // A single digit takes no point: 1e16 is written 1e+16, while 1.5e-7 keeps its point. The
    // exponent always carries a sign and is never padded.
    if (n > 1) {
      *w++ = '.';
      std::memcpy(w, digits + 1, static_cast<std::size_t>(n - 1));
      w += n - 1;
    }
    *w++ = 'e';
    *w++ = e < 0 ? '-' : '+';
    w = put_int(w, e < 0 ? -e : e);
  }
  return w;
}

void append_int(std::uint64_t v, std::string& out) {
  append_with(out, kIntRoom, [v](char* w) { return put_int(w, v); });
}

void append_int(std::int64_t v, std::string& out) {
  append_with(out, kIntRoom, [v](char* w) { return put_int(w, v); });
}

// Member names, punctuation, two digests, the kind and two integers take
// under 400 bytes; a block id at most 14 with its quotes and comma, a
// reference at most 73.
std::size_t canonical_room(const Row& row) noexcept {
  // An upper bound, not the exact length. put_row checks nothing while it writes, so a member
  // added there must be counted here too.
  std::size_t room = 512 + 3 * kFloatRoom + string_room(row.author.name.size()) + string_room(row.label.size());
  if (row.author.id) room += string_room(row.author.id->size());
  for (const auto& name : row.scope_names) room += string_room(name.size()) + 1;
  // Three blocks and two references, for example, add 3 * 16 + 2 * 80 = 208 bytes.
  room += 16 * row.scope.size() + 80 * row.touched.size();
  return room;
}

// Members are written in byte order of their names, nested ones included, which is the order
// write_object sorts into. Moving or renaming one changes the bytes, and with them the digests
// that restamp chains. The buffer at w must have canonical_room(row) bytes free.
char* put_row(char* w, const Row& row) noexcept {
  w = put_text(w, "{\"author\":{\"id\":");
  // An absent id is still written, as null; it is not left out as an empty scope_names is.
  w = row.author.id ? put_string(w, *row.author.id) : put_text(w, "null");
  w = put_text(w, ",\"name\":");
  w = put_string(w, row.author.name);
  w = put_text(w, "},\"camera\":{\"x\":");
  w = put_float(w, static_cast<double>(row.camera.x));
  w = put_text(w, ",\"y\":");
  w = put_float(w, static_cast<double>(row.camera.y));
  w = put_text(w, ",\"zoom\":");
  w = put_float(w, static_cast<double>(row.camera.zoom));
  w = put_text(w, "},\"hash\":");
  w = put_digest(w, row.hash);
  w = put_text(w, ",\"kind\":");
  // Undo and redo carry the rev they refer to, so they become objects: an undo of 7 gives
  // {"undo":{"of":7}}. Other kinds are a bare quoted name, copied unescaped.
  if (const auto* undo = row.kind.get_if<RowKind::Undo>()) {
    w = put_text(w, "{\"undo\":{\"of\":");
    w = put_int(w, undo->of);
    w = put_text(w, "}}");
  } else if (const auto* redo = row.kind.get_if<RowKind::Redo>()) {
    w = put_text(w, "{\"redo\":{\"of\":");
    w = put_int(w, redo->of);
    w = put_text(w, "}}");
  } else {
    *w++ = '"';
    w = put_bytes(w, row.kind.name());
    *w++ = '"';
  }
  w = put_text(w, ",\"label\":");
  w = put_string(w, row.label);
  w = put_text(w, ",\"parent\":");
  w = put_digest(w, row.parent);
  w = put_text(w, ",\"rev\":");
  w = put_int(w, row.rev);
  w = put_text(w, ",\"scope\":[");
  for (std::size_t i = 0; i < row.scope.size(); ++i) {
    if (i) *w++ = ',';
    *w++ = '"';
    w = put_id(w, doc::BlockKind::prefix, row.scope[i].number());
    *w++ = '"';
  }
  *w++ = ']';
  // Left out when empty, as touched is, whereas scope is written even as []. Writing an empty list
  // here would change the bytes, and so the digest, of every row without names.
  if (!row.scope_names.empty()) {
    w = put_text(w, ",\"scope_names\":[");
    for (std::size_t i = 0; i < row.scope_names.size(); ++i) {
      if (i) *w++ = ',';
      w = put_string(w, row.scope_names[i]);
    }
    *w++ = ']';
  }
  if (!row.touched.empty()) {
    w = put_text(w, ",\"touched\":[");
    for (std::size_t i = 0; i < row.touched.size(); ++i) {
      if (i) *w++ = ',';
      w = put_ref(w, row.touched[i]);
    }
    *w++ = ']';
  }
  // Present only when true; a false value leaves no trace in the bytes.
  if (row.truncated) w = put_text(w, ",\"truncated\":true");
  w = put_text(w, ",\"wall_time\":");
  w = put_int(w, row.wall_time);
  *w++ = '}';
  return w;
}

}  // namespace record_parts

using record_parts::append_int;
using record_parts::append_with;

namespace {

// Appends a string literal without measuring it at run time.
template <std::size_t N>
inline void put(std::string& out, const char (&literal)[N]) {
  out.append(literal, N - 1);
}

// Declared ahead because write_value and write_object call each other, one level of recursion for
// each level of nesting.
void write_value(const json::Value& value, std::string& out);

void write_object(const json::Object& object, std::string& out) {
  out.push_back('{');
  const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  auto emit = [&out](const std::string& key, const json::Value& v, bool first) {
    if (!first) out.push_back(',');
    write_canonical_string(key, out);
    out.push_back(':');
    write_value(v, out);
  };
  // Once the keys are sorted, equal ones are neighbours, so one adjacent search finds any repeat.
  // An object that passes is written straight through, with no index list to allocate.
  if (std::is_sorted(object.begin(), object.end(), by_key) &&
      std::adjacent_find(object.begin(), object.end(),
                         [](const auto& a, const auto& b) { return a.first == b.first; }) == object.end()) {
    bool first = true;
    for (const auto& [k, v] : object) {
      emit(k, v, first);
      first = false;
    }
  } else {
    // A tree built by hand: sort, and let a repeated key keep its last value.
    std::vector<std::size_t> order(object.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Indices are sorted, so the object itself stays untouched. Stability keeps equal keys in
    // their original order, which puts the latest one at the end of its run.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return object[a].first < object[b].first; });
    bool first = true;
    for (std::size_t i = 0; i < order.size(); ++i) {
      // Skips each entry followed by the same key. Keys b, a, b with values 1, 2, 3 sort to
      // indices 1, 0, 2; index 0 is skipped, giving {"a":2,"b":3}. The separate first flag avoids
      // a leading comma when the skipped entry opens the list.
      if (i + 1 < order.size() && object[order[i]].first == object[order[i + 1]].first) continue;
      emit(object[order[i]].first, object[order[i]].second, first);
      first = false;
    }
  }
  out.push_back('}');
}

void write_value(const json::Value& value, std::string& out) {
  std::visit(
      [&out]<class T>(const T& v) {
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          put(out, "null");
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t>) {
          // Integers keep their own type up to here, so 1 is written as 1 and the double 1.0 as
          // 1.0.
          append_int(v, out);
        } else if constexpr (std::is_same_v<T, double>) {
          write_canonical_float(v, out);
        } else if constexpr (std::is_same_v<T, std::string>) {
          write_canonical_string(v, out);
        } else if constexpr (std::is_same_v<T, json::Array>) {
          out.push_back('[');
          bool first = true;
          for (const auto& e : v) {
            if (!first) out.push_back(',');
            first = false;
            write_value(e, out);
          }
          out.push_back(']');
        } else {
          write_object(v, out);
        }
      },
      value.v);
}

}  // namespace

void write_canonical_string(std::string_view text, std::string& out) {
  append_with(out, record_parts::string_room(text.size()),
              [text](char* w) { return record_parts::put_string(w, text); });
}

void write_canonical_float(double value, std::string& out) {
  append_with(out, record_parts::kFloatRoom, [value](char* w) { return record_parts::put_float(w, value); });
}

void write_canonical(const json::Value& value, std::string& out) { write_value(value, out); }

// Adds to what out already holds, so lines can gather many rows in one string.
void append_canonical_bytes(const Row& row, std::string& out) {
  append_with(out, record_parts::canonical_room(row), [&row](char* w) { return record_parts::put_row(w, row); });
}

std::string canonical_bytes(const Row& row) {
  std::string out;
  append_canonical_bytes(row, out);
  return out;
}

}  // namespace loomstave_store
