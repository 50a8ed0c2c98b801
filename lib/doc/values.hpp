// The value enumerations of the diagram (Role, PinDir, PinSide, LabelSide),
// the JSON encodings of plain field values, and the rules by which every
// record of a document is read.
//
// Record rules: a record is a JSON object or a JSON array. In object form the
// keys are the field names in any order; unknown keys are skipped (their
// values still validated); a repeated key is "duplicate field `{}`" at the
// repeated key's closing quote; absent fields keep their defaults. In array
// form the elements are the fields in table order; an early end leaves the
// rest at their defaults; a surplus element is "trailing characters" at that
// element. Any other JSON type is an invalid type expecting "struct NAME".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "doc/hash.hpp"
#include "doc/id.hpp"
#include "json/reader.hpp"

namespace loomstave_doc {

// --- value enumerations (the first value is the default) ---

enum class Role : std::uint8_t { Accent0, Accent1, Accent2, Accent3, Accent4, Accent5, Accent6, Accent7, Accent8 };
enum class PinDir : std::uint8_t { Input, InOut, Output };
enum class PinSide : std::uint8_t { West, East };
enum class LabelSide : std::uint8_t { Top, Center, Bottom };

// The JSON spelling of each value, in declaration order.
inline constexpr std::array<std::string_view, 9> ROLE_NAMES = {"Accent0", "Accent1", "Accent2", "Accent3", "Accent4",
                                                               "Accent5", "Accent6", "Accent7", "Accent8"};
inline constexpr std::array<std::string_view, 3> PIN_DIR_NAMES = {"Input", "InOut", "Output"};
inline constexpr std::array<std::string_view, 2> PIN_SIDE_NAMES = {"West", "East"};
inline constexpr std::array<std::string_view, 3> LABEL_SIDE_NAMES = {"Top", "Center", "Bottom"};

[[nodiscard]] constexpr std::string_view name(Role v) noexcept { return ROLE_NAMES[static_cast<std::size_t>(v)]; }
[[nodiscard]] constexpr std::string_view name(PinDir v) noexcept { return PIN_DIR_NAMES[static_cast<std::size_t>(v)]; }
[[nodiscard]] constexpr std::string_view name(PinSide v) noexcept {
  return PIN_SIDE_NAMES[static_cast<std::size_t>(v)];
}
[[nodiscard]] constexpr std::string_view name(LabelSide v) noexcept {
  return LABEL_SIDE_NAMES[static_cast<std::size_t>(v)];
}

// "`West` or `East`" for two names, "one of `Top`, `Center`, `Bottom`" for more.
[[nodiscard]] std::string expected_variants(std::span<const std::string_view> names);

// --- reading ---

// State shared by the readers of one document: the reader and one scratch
// string for escaped strings and keys. A view handed out through the scratch
// lasts until the next read that is given it.
struct ReadContext {
  explicit ReadContext(loomstave_json::Reader& r) noexcept : reader(r) {}
  loomstave_json::Reader& reader;
  std::string scratch;
};

// A value enumeration: its name as a JSON string, or an object whose single key
// is the name and whose value is null. Returns the index into `names`.
//   other name             "unknown variant `{}`, expected {}" at the name's closing quote
//   neither string nor object  "expected value" at the value's first byte
[[nodiscard]] loomstave_json::Result<std::size_t> read_variant(ReadContext& cx,
                                                               std::span<const std::string_view> names);

namespace detail {

// The first byte of the next value when no white space comes before it: the
// typed readers then need no peek() to choose a form. 0 otherwise.
[[nodiscard]] inline char next_byte(const loomstave_json::Reader& r) noexcept {
  const std::string_view text = r.text();
  const std::size_t at = r.offset();
  return at < text.size() ? text[at] : '\0';
}

// The index of a Role's name: "Accent" and one digit 0 to 8; 9 when none.
[[nodiscard]] inline std::size_t role_index(std::string_view s) noexcept {
  if (s.size() != 7 || std::memcmp(s.data(), "Accent", 6) != 0) return ROLE_NAMES.size();
  const auto digit = static_cast<unsigned char>(s[6] - '0');
  return digit < ROLE_NAMES.size() ? digit : ROLE_NAMES.size();
}

// "unknown variant `{got}`, expected {names}" at the closing quote of the
// name just read.
[[nodiscard]] loomstave_json::Error unknown_variant(ReadContext& cx, std::span<const std::string_view> names,
                                                    std::string_view got);

}  // namespace detail

namespace detail {

// The value a typed read gave, stored in `out`, or its error.
template <class T, class V>
inline loomstave_json::Status store(loomstave_json::Result<V>&& v, T& out) {
  if (!v) [[unlikely]]
    return std::unexpected(std::move(v.error()));
  out = *v;
  return {};
}

}  // namespace detail

// Plain field values. Integers are JSON integers (no fraction or exponent)
// within their width; strings are copied once into the field. They are
// inline, as the reader's typed reads are, so that a record's reader tests
// each outcome in its own branches.
inline loomstave_json::Status read_value(ReadContext& cx, std::int32_t& out) {
  return detail::store(cx.reader.i32(), out);
}
inline loomstave_json::Status read_value(ReadContext& cx, std::uint32_t& out) {
  return detail::store(cx.reader.u32(), out);
}
inline loomstave_json::Status read_value(ReadContext& cx, bool& out) { return detail::store(cx.reader.boolean(), out); }
inline loomstave_json::Status read_value(ReadContext& cx, std::string& out) {
  return detail::store(cx.reader.string(cx.scratch), out);
}
// null or absent: no value.
inline loomstave_json::Status read_value(ReadContext& cx, std::optional<std::uint32_t>& out) {
  auto null = cx.reader.null_if_present();
  if (!null) [[unlikely]]
    return std::unexpected(std::move(null.error()));
  if (*null) {
    out.reset();
    return {};
  }
  return detail::store(cx.reader.u32(), out);
}
// Value enumerations: their name, or the object form (read_variant);
// defined below.
inline loomstave_json::Status read_value(ReadContext& cx, Role& out);
inline loomstave_json::Status read_value(ReadContext& cx, PinDir& out);
inline loomstave_json::Status read_value(ReadContext& cx, PinSide& out);
inline loomstave_json::Status read_value(ReadContext& cx, LabelSide& out);

template <class K>
loomstave_json::Status read_value(ReadContext& cx, Id<K>& out) {
  // As read_id<K>, with the string read inline.
  auto text = cx.reader.string(cx.scratch, K::expected);
  if (!text) return std::unexpected(std::move(text.error()));
  auto id = id_from_key<K>(cx.reader, *text);
  if (!id) return std::unexpected(std::move(id.error()));
  out = *id;
  return {};
}

template <class K>
loomstave_json::Status read_value(ReadContext& cx, Hash<K>& out) {
  auto hash = read_hash<K>(cx.reader, cx.scratch);
  if (!hash) return std::unexpected(std::move(hash.error()));
  out = *hash;
  return {};
}

// One field of record type T: its key, how to read its value into the
// record, and whether two records hold the same value in it (by the value
// type's operator==, a sub-record compared whole). Tables of fields are
// constexpr arrays written with field<&T::member>("key") and handed to
// read_record as template arguments, so every key comparison has a constant
// length and every field read is a direct (inlinable) call. The key views a
// string literal: it lives as long as the program.
template <class T>
struct Field {
  std::string_view key;
  loomstave_json::Status (*read)(ReadContext&, T&);
  bool (*same)(const T&, const T&);
};

namespace detail {

template <class M>
struct MemberOf;
template <class C, class V>
struct MemberOf<V C::*> {
  using Class = C;
};

// Byte equality for the short texts of field and value names, inline (no
// library call per comparison on the hot path) and from the end, where names
// of one table differ soonest (Accent0 .. Accent8, top_left / size).
[[nodiscard]] inline bool same_text(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = a.size(); i-- > 0;)
    if (a[i] != b[i]) return false;
  return true;
}

// Equality with the I-th name of a constexpr table (of Field or of
// std::string_view): the length is a constant, so the compare is a few loads.
template <const auto& Table, std::size_t I>
[[nodiscard]] inline bool is_name(std::string_view text) noexcept {
  constexpr std::string_view name = [] {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(Table[I])>, std::string_view>) {
      return Table[I];
    } else {
      return Table[I].key;
    }
  }();
  if (text.size() != name.size()) return false;
  if constexpr (name.empty()) {
    return true;
  } else {
    return std::memcmp(text.data(), name.data(), name.size()) == 0;
  }
}

// Index of `text` in the constexpr table, or the table's size. `hint` is
// tried first: records are mostly written with their fields in table order.
template <const auto& Table, std::size_t... I>
[[nodiscard]] inline std::size_t index_of(std::string_view text, std::size_t hint, std::index_sequence<I...>) noexcept {
  std::size_t found = sizeof...(I);
  if (((hint == I && is_name<Table, I>(text) && (found = I, true)) || ...)) return found;
  static_cast<void>(((is_name<Table, I>(text) && (found = I, true)) || ...));
  return found;
}

template <const auto& Table>
[[nodiscard]] inline std::size_t index_of(std::string_view text, std::size_t hint = 0) noexcept {
  constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(Table)>>;
  return index_of<Table>(text, hint, std::make_index_sequence<N>{});
}

// Whether the next key is written as the name of field i (< N), which the
// reader then has consumed (Reader::key_is with a constant name).
template <const auto& Fields, std::size_t I>
inline bool key_is(loomstave_json::Reader& r, std::size_t i) noexcept {
  constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(Fields)>>;
  if constexpr (I + 1 < N) {
    if (i != I) return key_is<Fields, I + 1>(r, i);
  }
  return r.key_is(Fields[I].key);
}

// Reads field i (< N) of the table into `record`.
template <const auto& Fields, std::size_t I, class T>
inline loomstave_json::Status read_field(ReadContext& cx, T& record, std::size_t i) {
  constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(Fields)>>;
  if constexpr (I + 1 < N) {
    if (i != I) return read_field<Fields, I + 1>(cx, record, i);
  }
  constexpr auto read = Fields[I].read;
  return read(cx, record);
}

template <auto Member>
loomstave_json::Status read_member(ReadContext& cx, typename MemberOf<decltype(Member)>::Class& record) {
  return read_value(cx, record.*Member);
}

template <auto Member>
bool same_member(const typename MemberOf<decltype(Member)>::Class& a,
                 const typename MemberOf<decltype(Member)>::Class& b) {
  return a.*Member == b.*Member;
}

// Reads the fields the record holds in table order, from the first, as long
// as each next key is written as the next field's name (Reader::key_is):
// one constant compare per key and a direct call per value, no lookup and
// no duplicate check (fields in table order cannot repeat). Returns how many
// were read; a failure to read one is left in `status`.
template <const auto& Fields, class T, std::size_t... I>
inline std::size_t read_in_order(ReadContext& cx, T& record, loomstave_json::Status& status,
                                 std::index_sequence<I...>) {
  std::size_t done = 0;
  const auto step = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) __attribute__((always_inline)) {
    if (!cx.reader.key_is(Fields[J].key)) return false;
    constexpr auto read = Fields[J].read;
    if (auto s = read(cx, record); !s) {
      status = std::move(s);
      return false;
    }
    done = J + 1;
    return true;
  };
  static_cast<void>((step(std::integral_constant<std::size_t, I>{}) && ...));
  return done;
}

// "duplicate field `{key}`" at the closing quote of the key just read.
loomstave_json::Status duplicate_field(ReadContext& cx, std::string_view key);

}  // namespace detail

template <auto Member>
[[nodiscard]] constexpr Field<typename detail::MemberOf<decltype(Member)>::Class> field(std::string_view key) {
  return {key, &detail::read_member<Member>, &detail::same_member<Member>};
}

// Reads one record of type T into `out` (which holds the defaults) by the
// record rules above. `Fields` is the record's constexpr field table;
// `expected` is its expectation text ("struct GridRect"). On return the
// reader's last value is the record, so a check of the whole record reports
// at its closing brace or bracket through cx.reader.error_on_value.
template <const auto& Fields, class T>
loomstave_json::Status read_record(ReadContext& cx, T& out, std::string_view expected) {
  constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(Fields)>>;
  static_assert(N >= 1 && N <= 64, "the duplicate mask holds 64 fields");
  auto& r = cx.reader;
  char first = detail::next_byte(r);
  if (first != '{' && first != '[') {
    auto type = r.peek();
    if (!type) return std::unexpected(std::move(type.error()));
    first = *type == loomstave_json::Type::Object ? '{' : *type == loomstave_json::Type::Array ? '[' : '\0';
  }
  if (first == '{') {
    if (auto s = r.begin_object(expected); !s) return s;
    // Writers put the fields in table order: read them so while they come so,
    // then go on key by key, still trying the next field in order first.
    loomstave_json::Status status;
    std::size_t next = detail::read_in_order<Fields>(cx, out, status, std::make_index_sequence<N>{});
    if (!status) return status;
    std::uint64_t seen = next == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << next) - 1;
    for (;;) {
      std::size_t i;
      if (next < N && detail::key_is<Fields, 0>(r, next)) {
        i = next;
      } else {
        auto key = r.key(cx.scratch);
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) return {};
        i = detail::index_of<Fields>(**key, next);
      }
      next = i + 1;
      if (i == N) {
        // A key that names no field: its value is skipped whatever it holds.
        if (auto s = r.skip(loomstave_json::Reader::Numbers::Any); !s) return s;
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << i;
      if ((seen & bit) != 0) return detail::duplicate_field(cx, Fields[i].key);
      seen |= bit;
      if (auto s = detail::read_field<Fields, 0>(cx, out, i); !s) return s;
    }
  }
  if (first == '[') {
    if (auto s = r.begin_array(expected); !s) return s;
    for (std::size_t i = 0;; ++i) {
      auto more = r.element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      if (i == N) return std::unexpected(r.error_at_next("trailing characters"));
      if (auto s = detail::read_field<Fields, 0>(cx, out, i); !s) return s;
    }
  }
  return std::unexpected(r.invalid_type(expected));
}

namespace detail {

// A value enumeration written as its name, straight from the reader's next
// string; any other form goes through read_variant.
template <class E, const auto& Names>
inline loomstave_json::Status read_enum(ReadContext& cx, E& out) {
  auto& r = cx.reader;
  if (next_byte(r) == '"') {
    auto s = r.string(cx.scratch);
    if (!s) [[unlikely]]
      return std::unexpected(std::move(s.error()));
    std::size_t i = 0;
    if constexpr (std::is_same_v<E, Role>) {
      i = role_index(*s);
    } else {
      i = index_of<Names>(*s);
    }
    if (i < Names.size()) [[likely]] {
      out = static_cast<E>(i);
      return {};
    }
    return std::unexpected(unknown_variant(cx, Names, *s));
  }
  auto i = read_variant(cx, Names);
  if (!i) return std::unexpected(std::move(i.error()));
  out = static_cast<E>(*i);
  return {};
}

}  // namespace detail

inline loomstave_json::Status read_value(ReadContext& cx, Role& out) {
  return detail::read_enum<Role, ROLE_NAMES>(cx, out);
}
inline loomstave_json::Status read_value(ReadContext& cx, PinDir& out) {
  return detail::read_enum<PinDir, PIN_DIR_NAMES>(cx, out);
}
inline loomstave_json::Status read_value(ReadContext& cx, PinSide& out) {
  return detail::read_enum<PinSide, PIN_SIDE_NAMES>(cx, out);
}
inline loomstave_json::Status read_value(ReadContext& cx, LabelSide& out) {
  return detail::read_enum<LabelSide, LABEL_SIDE_NAMES>(cx, out);
}

}  // namespace loomstave_doc
