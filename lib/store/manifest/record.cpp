#include "store/manifest/record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "json/lex.hpp"
#include "json/value.hpp"

namespace loomstave_store {

namespace json = loomstave_json;
namespace doc = loomstave_doc;

// Early returns for std::expected (g++ 12 has no and_then).
#define LS_TRY(expr)                                                     \
  do {                                                                   \
    if (auto ls_try_status = (expr); !ls_try_status)                     \
      return std::unexpected(std::move(ls_try_status.error()));          \
  } while (0)

#define LS_TRY_ASSIGN(lhs, expr)                                         \
  do {                                                                   \
    auto ls_try_value = (expr);                                          \
    if (!ls_try_value) return std::unexpected(std::move(ls_try_value.error())); \
    lhs = std::move(*ls_try_value);                                      \
  } while (0)

namespace {

// Appends a string literal without measuring it at run time.
template <std::size_t N>
inline void put(std::string& out, const char (&literal)[N]) {
  out.append(literal, N - 1);
}

}  // namespace

Digest genesis() noexcept { return Digest::of(std::string_view("loomstave.manifest.v1")); }

std::string_view RowKind::name() const noexcept {
  constexpr std::string_view names[] = {"edit", "undo", "redo", "tag", "untag"};
  return names[value.index()];
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

namespace {

json::Error duplicate(const json::Reader& reader, std::string_view field) {
  return reader.error_on_value(fmt::format("duplicate field `{}`", field));
}

json::Error missing(const json::Reader& reader, std::string_view field) {
  return reader.error_here(fmt::format("missing field `{}`", field));
}

json::Result<float> read_f32(json::Reader& reader) {
  auto d = reader.f64("f32");
  if (!d) return std::unexpected(std::move(d.error()));
  const auto f = static_cast<float>(*d);
  // A value beyond the float range would become an infinity, which the
  // canonical form writes as null and no row reader accepts back.
  if (std::isinf(f))
    return std::unexpected(reader.error_on_value(
        fmt::format("invalid value: {}, expected a finite 32-bit float", json::describe_float(*d))));
  return f;
}

json::Status read_string_into(json::Reader& reader, std::string& scratch, std::string& out) {
  auto s = reader.string(scratch);
  if (!s) return std::unexpected(std::move(s.error()));
  out.assign(s->data(), s->size());
  return {};
}

json::Status read_identity(json::Reader& reader, std::string& scratch, Identity& out) {
  LS_TRY(reader.begin_object("struct Identity"));
  bool have_name = false;
  bool have_id = false;
  for (;;) {
    auto key = reader.key(scratch);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    const auto k = **key;
    if (k == "name") {
      if (have_name) return std::unexpected(duplicate(reader, "name"));
      have_name = true;
      LS_TRY(read_string_into(reader, scratch, out.name));
    } else if (k == "id") {
      if (have_id) return std::unexpected(duplicate(reader, "id"));
      have_id = true;
      auto null = reader.null_if_present();
      if (!null) return std::unexpected(std::move(null.error()));
      if (*null) {
        out.id.reset();
      } else {
        if (!out.id) out.id.emplace();
        LS_TRY(read_string_into(reader, scratch, *out.id));
      }
    } else {
      LS_TRY(reader.skip());
    }
  }
  if (!have_name) return std::unexpected(missing(reader, "name"));
  return {};
}

json::Status read_camera(json::Reader& reader, std::string& scratch, Camera& out) {
  LS_TRY(reader.begin_object("struct Camera"));
  bool have[3] = {false, false, false};
  constexpr std::string_view names[3] = {"x", "y", "zoom"};
  for (;;) {
    auto key = reader.key(scratch);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    const auto k = **key;
    int field = k == "x" ? 0 : k == "y" ? 1 : k == "zoom" ? 2 : -1;
    if (field < 0) {
      LS_TRY(reader.skip());
      continue;
    }
    const auto f = static_cast<std::size_t>(field);
    if (have[f]) return std::unexpected(duplicate(reader, names[f]));
    have[f] = true;
    auto v = read_f32(reader);
    if (!v) return std::unexpected(std::move(v.error()));
    (f == 0 ? out.x : f == 1 ? out.y : out.zoom) = *v;
  }
  for (std::size_t f = 0; f < 3; ++f)
    if (!have[f]) return std::unexpected(missing(reader, names[f]));
  return {};
}

constexpr std::string_view kKindVariants = "one of `edit`, `undo`, `redo`, `tag`, `untag`";

enum class KindName { Edit, Undo, Redo, Tag, Untag, Unknown };

KindName kind_name(std::string_view s) {
  if (s == "edit") return KindName::Edit;
  if (s == "undo") return KindName::Undo;
  if (s == "redo") return KindName::Redo;
  if (s == "tag") return KindName::Tag;
  if (s == "untag") return KindName::Untag;
  return KindName::Unknown;
}

json::Error unknown_kind(const json::Reader& reader, std::string_view name) {
  return reader.error_on_value(fmt::format("unknown variant `{}`, expected {}", name, kKindVariants));
}

// The payload of {"undo": {...}} or {"redo": {...}}: an object with `of`.
json::Result<std::uint64_t> read_of(json::Reader& reader, std::string& scratch, std::string_view expected) {
  LS_TRY(reader.begin_object(expected));
  std::optional<std::uint64_t> of;
  for (;;) {
    auto key = reader.key(scratch);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    if (**key == "of") {
      if (of) return std::unexpected(duplicate(reader, "of"));
      LS_TRY_ASSIGN(of, reader.u64());
    } else {
      LS_TRY(reader.skip());
    }
  }
  if (!of) return std::unexpected(missing(reader, "of"));
  return *of;
}

json::Result<RowKind> read_kind(json::Reader& reader, std::string& scratch) {
  auto type = reader.peek();
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type == json::Type::String) {
    auto s = reader.string(scratch);
    if (!s) return std::unexpected(std::move(s.error()));
    switch (kind_name(*s)) {
      case KindName::Edit: return RowKind::Edit{};
      case KindName::Tag: return RowKind::Tag{};
      case KindName::Untag: return RowKind::Untag{};
      case KindName::Undo:
      case KindName::Redo:
        return std::unexpected(reader.error_on_value("invalid type: unit variant, expected struct variant"));
      case KindName::Unknown: return std::unexpected(unknown_kind(reader, *s));
    }
  }
  if (*type != json::Type::Object) return std::unexpected(reader.invalid_type("enum RowKind"));

  LS_TRY(reader.begin_object());
  auto key = reader.key(scratch);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return std::unexpected(reader.error_here("invalid length 0, expected map containing 1 entry"));
  RowKind kind;
  switch (kind_name(**key)) {
    case KindName::Edit:
    case KindName::Tag:
    case KindName::Untag: {
      const auto name = kind_name(**key);
      auto null = reader.null_if_present();
      if (!null) return std::unexpected(std::move(null.error()));
      if (!*null) return std::unexpected(reader.invalid_type("unit"));
      kind = name == KindName::Edit  ? RowKind(RowKind::Edit{})
             : name == KindName::Tag ? RowKind(RowKind::Tag{})
                                     : RowKind(RowKind::Untag{});
      break;
    }
    case KindName::Undo: {
      auto of = read_of(reader, scratch, "struct variant RowKind::Undo");
      if (!of) return std::unexpected(std::move(of.error()));
      kind = RowKind::Undo{*of};
      break;
    }
    case KindName::Redo: {
      auto of = read_of(reader, scratch, "struct variant RowKind::Redo");
      if (!of) return std::unexpected(std::move(of.error()));
      kind = RowKind::Redo{*of};
      break;
    }
    case KindName::Unknown: return std::unexpected(unknown_kind(reader, **key));
  }
  auto next = reader.key(scratch);
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next) return std::unexpected(reader.error_on_value("invalid length 2, expected map containing 1 entry"));
  return kind;
}

enum class Field : std::uint8_t {
  Rev,
  Kind,
  WallTime,
  Author,
  Label,
  Scope,
  ScopeNames,
  Camera,
  Touched,
  Truncated,
  Hash,
  Parent,
  Unknown
};

constexpr std::string_view kFieldNames[] = {"rev",    "kind",    "wall_time", "author", "label", "scope",
                                            "scope_names", "camera", "touched", "truncated", "hash", "parent"};

Field field_of(std::string_view k) noexcept {
  switch (k.size()) {
    case 3: return k == "rev" ? Field::Rev : Field::Unknown;
    case 4:
      if (k == "kind") return Field::Kind;
      if (k == "hash") return Field::Hash;
      return Field::Unknown;
    case 5:
      if (k == "label") return Field::Label;
      if (k == "scope") return Field::Scope;
      return Field::Unknown;
    case 6:
      if (k == "author") return Field::Author;
      if (k == "camera") return Field::Camera;
      if (k == "parent") return Field::Parent;
      return Field::Unknown;
    case 7: return k == "touched" ? Field::Touched : Field::Unknown;
    case 9:
      if (k == "wall_time") return Field::WallTime;
      if (k == "truncated") return Field::Truncated;
      return Field::Unknown;
    case 11: return k == "scope_names" ? Field::ScopeNames : Field::Unknown;
    default: return Field::Unknown;
  }
}

template <class Each>
json::Status read_array(json::Reader& reader, Each&& each) {
  LS_TRY(reader.begin_array());
  for (;;) {
    auto more = reader.element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    LS_TRY(each());
  }
}

json::Status read_row_object(json::Reader& reader, std::string& scratch, Row& row) {
  LS_TRY(reader.begin_object("struct Row"));
  std::uint32_t seen = 0;
  for (;;) {
    auto key = reader.key(scratch);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    const Field field = field_of(**key);
    if (field == Field::Unknown) {
      LS_TRY(reader.skip());
      continue;
    }
    const auto bit = std::uint32_t{1} << static_cast<unsigned>(field);
    if (seen & bit) return std::unexpected(duplicate(reader, kFieldNames[static_cast<std::size_t>(field)]));
    seen |= bit;
    switch (field) {
      case Field::Rev: LS_TRY_ASSIGN(row.rev, reader.u64()); break;
      case Field::Kind: LS_TRY_ASSIGN(row.kind, read_kind(reader, scratch)); break;
      case Field::WallTime: LS_TRY_ASSIGN(row.wall_time, reader.u64()); break;
      case Field::Author: LS_TRY(read_identity(reader, scratch, row.author)); break;
      case Field::Label: LS_TRY(read_string_into(reader, scratch, row.label)); break;
      case Field::Scope:
        LS_TRY(read_array(reader, [&]() -> json::Status {
          auto id = doc::read_id<doc::BlockKind>(reader, scratch);
          if (!id) return std::unexpected(std::move(id.error()));
          row.scope.push_back(*id);
          return {};
        }));
        break;
      case Field::ScopeNames:
        LS_TRY(read_array(reader, [&]() -> json::Status {
          auto s = reader.string(scratch);
          if (!s) return std::unexpected(std::move(s.error()));
          row.scope_names.emplace_back(*s);
          return {};
        }));
        break;
      case Field::Camera: LS_TRY(read_camera(reader, scratch, row.camera)); break;
      case Field::Touched:
        LS_TRY(read_array(reader, [&]() -> json::Status {
          auto r = doc::read_entity_ref(reader, scratch);
          if (!r) return std::unexpected(std::move(r.error()));
          row.touched.push_back(*r);
          return {};
        }));
        break;
      case Field::Truncated: LS_TRY_ASSIGN(row.truncated, reader.boolean()); break;
      case Field::Hash: LS_TRY_ASSIGN(row.hash, doc::read_hash<DigestKind>(reader, scratch)); break;
      case Field::Parent: LS_TRY_ASSIGN(row.parent, doc::read_hash<DigestKind>(reader, scratch)); break;
      case Field::Unknown: break;
    }
  }
  constexpr Field required[] = {Field::Rev,   Field::Kind,   Field::WallTime, Field::Author, Field::Label,
                                Field::Scope, Field::Camera, Field::Hash,     Field::Parent};
  for (auto f : required)
    if (!(seen & (std::uint32_t{1} << static_cast<unsigned>(f))))
      return std::unexpected(missing(reader, kFieldNames[static_cast<std::size_t>(f)]));
  return {};
}

}  // namespace


// ---------------------------------------------------------------------------
// Canonical writing
// ---------------------------------------------------------------------------
//
// The writers put bytes at a raw pointer and return the new end, the caller
// having made room: a row is laid out with one size check and no per-byte
// capacity tests.

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Room a canonical string may need: each byte can become six, plus quotes.
constexpr std::size_t string_room(std::size_t n) noexcept { return 6 * n + 2; }
constexpr std::size_t kFloatRoom = 32;  // "-1.2345678901234567e-308" and the like
constexpr std::size_t kIntRoom = 20;

// The index of the first byte at or after i that needs an escape in a
// canonical string (below 0x20, a double quote or a backslash), or n.
inline std::size_t next_special(const char* s, std::size_t i, std::size_t n) noexcept {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i top_control = _mm_set1_epi8(0x1f);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    // Unsigned v <= 0x1f exactly when min(v, 0x1f) == v.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, top_control), v);
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\') return i;
  }
  return n;
}

template <std::size_t N>
inline char* put_text(char* w, const char (&literal)[N]) noexcept {
  std::memcpy(w, literal, N - 1);
  return w + (N - 1);
}

inline char* put_bytes(char* w, std::string_view bytes) noexcept {
  std::memcpy(w, bytes.data(), bytes.size());
  return w + bytes.size();
}

char* put_string(char* w, std::string_view text) noexcept {
  const char* s = text.data();
  const std::size_t n = text.size();
  *w++ = '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = next_special(s, 0, n); i < n; i = next_special(s, i, n)) {
    std::memcpy(w, s + run, i - run);
    w += i - run;
    const auto c = static_cast<unsigned char>(s[i]);
    *w++ = '\\';
    switch (c) {
      case '"': *w++ = '"'; break;
      case '\\': *w++ = '\\'; break;
      case 0x08: *w++ = 'b'; break;
      case 0x09: *w++ = 't'; break;
      case 0x0a: *w++ = 'n'; break;
      case 0x0c: *w++ = 'f'; break;
      case 0x0d: *w++ = 'r'; break;
      default:
        *w++ = 'u';
        *w++ = '0';
        *w++ = '0';
        *w++ = kHexDigits[c >> 4];
        *w++ = kHexDigits[c & 0xf];
    }
    run = ++i;
  }
  std::memcpy(w, s + run, n - run);
  w += n - run;
  *w++ = '"';
  return w;
}

template <class Int>
inline char* put_int(char* w, Int v) noexcept {
  return std::to_chars(w, w + kIntRoom, v).ptr;
}

inline char* put_hex32(char* w, const std::array<std::uint8_t, 32>& bytes) noexcept {
  for (const auto b : bytes) {
    *w++ = kHexDigits[b >> 4];
    *w++ = kHexDigits[b & 0xf];
  }
  return w;
}

inline char* put_digest(char* w, const Digest& d) noexcept {
  *w++ = '"';
  w = put_hex32(w, d.bytes);
  *w++ = '"';
  return w;
}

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
          w = put_bytes(w, T::Kind::word);
          *w++ = ' ';
          w = put_id(w, T::Kind::prefix, v.number());
        }
      },
      ref.value());
  *w++ = '"';
  return w;
}

// The shortest digits of a double that is m / 10^k for a small integer m and
// k <= 8 (camera positions such as 187.25, zooms such as 1.5): these are
// found exactly without the general algorithm. For m below 2^40 the product
// v * 10^k is within 2^-12 of the exact one, so rounding it finds the only
// integer that can read back as v at that scale, and the first scale that
// reads back has the fewest digits. Gives false for every other value.
bool short_decimal(double value, char (&digits)[24], int& n, int& e) noexcept {
  constexpr double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  constexpr double kLimit = 1099511627776.0;  // 2^40
  const double v = std::fabs(value);
  for (int k = 0; k <= 8; ++k) {
    const double scaled = v * kPowers[k];
    if (scaled >= kLimit) return false;
    const double m = std::nearbyint(scaled);
    if (m == 0 || m / kPowers[k] != v) continue;
    auto mi = static_cast<std::uint64_t>(m);
    int kk = k;
    while (mi % 10 == 0) {
      mi /= 10;
      --kk;
    }
    n = static_cast<int>(std::to_chars(digits, digits + sizeof digits, mi).ptr - digits);
    e = n - 1 - kk;
    return true;
  }
  return false;
}

// At most kFloatRoom bytes.
char* put_float(char* w, double value) noexcept {
  if (!std::isfinite(value)) return put_text(w, "null");
  if (value == 0) {
    if (std::signbit(value)) *w++ = '-';
    return put_text(w, "0.0");
  }
  char digits[24];
  int n = 0;
  int e = 0;
  if (!short_decimal(value, digits, n, e)) {
    // Shortest round-trip digits, read back from the scientific spelling
    // "[-]d[.ddd]e±XX".
    char sci[40];
    const auto end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
    const char* p = sci;
    if (*p == '-') ++p;
    n = 0;
    for (; *p != 'e'; ++p)
      if (*p != '.') digits[n++] = *p;
    ++p;  // 'e'
    const bool negative_exp = *p == '-';
    ++p;  // sign
    std::from_chars(p, end, e);
    if (negative_exp) e = -e;
  }
  if (std::signbit(value)) *w++ = '-';

  if (e >= -5 && e <= 15 && e >= n - 1) {
    std::memcpy(w, digits, static_cast<std::size_t>(n));
    w += n;
    for (int z = 0; z < e - n + 1; ++z) *w++ = '0';
    *w++ = '.';
    *w++ = '0';
  } else if (e >= 0 && e < n - 1 && e <= 15) {
    std::memcpy(w, digits, static_cast<std::size_t>(e + 1));
    w += e + 1;
    *w++ = '.';
    std::memcpy(w, digits + e + 1, static_cast<std::size_t>(n - e - 1));
    w += n - e - 1;
  } else if (e >= -5 && e < 0) {
    *w++ = '0';
    *w++ = '.';
    for (int z = 0; z < -e - 1; ++z) *w++ = '0';
    std::memcpy(w, digits, static_cast<std::size_t>(n));
    w += n;
  } else {
    *w++ = digits[0];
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

// Appends at most `room` bytes that write(p) puts at p, returning the end.
template <class Write>
inline void append_with(std::string& out, std::size_t room, Write&& write) {
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + room, [&](char* p, std::size_t) {
    return static_cast<std::size_t>(write(p + at) - p);
  });
}

}  // namespace

void write_canonical_string(std::string_view text, std::string& out) {
  append_with(out, string_room(text.size()), [text](char* w) { return put_string(w, text); });
}

void write_canonical_float(double value, std::string& out) {
  append_with(out, kFloatRoom, [value](char* w) { return put_float(w, value); });
}

namespace {

template <class Int>
void append_int(Int v, std::string& out) {
  append_with(out, kIntRoom, [v](char* w) { return put_int(w, v); });
}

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
  if (std::is_sorted(object.begin(), object.end(), by_key) &&
      std::adjacent_find(object.begin(), object.end(), [](const auto& a, const auto& b) {
        return a.first == b.first;
      }) == object.end()) {
    bool first = true;
    for (const auto& [k, v] : object) {
      emit(k, v, first);
      first = false;
    }
  } else {
    // A tree built by hand: sort, and let a repeated key keep its last value.
    std::vector<std::size_t> order(object.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return object[a].first < object[b].first; });
    bool first = true;
    for (std::size_t i = 0; i < order.size(); ++i) {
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

// An upper bound on the canonical bytes of a row.
std::size_t canonical_room(const Row& row) noexcept {
  // Member names, punctuation, two digests, the kind and two integers take
  // under 400 bytes; a block id at most 14 with its quotes and comma, a
  // reference at most 73.
  std::size_t room = 512 + 3 * kFloatRoom + string_room(row.author.name.size()) + string_room(row.label.size());
  if (row.author.id) room += string_room(row.author.id->size());
  for (const auto& name : row.scope_names) room += string_room(name.size()) + 1;
  room += 16 * row.scope.size() + 80 * row.touched.size();
  return room;
}

char* put_row(char* w, const Row& row) noexcept {
  w = put_text(w, "{\"author\":{\"id\":");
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
  if (row.truncated) w = put_text(w, ",\"truncated\":true");
  w = put_text(w, ",\"wall_time\":");
  w = put_int(w, row.wall_time);
  *w++ = '}';
  return w;
}

}  // namespace

void write_canonical(const json::Value& value, std::string& out) { write_value(value, out); }

void append_canonical_bytes(const Row& row, std::string& out) {
  append_with(out, canonical_room(row), [&row](char* w) { return put_row(w, row); });
}

std::string canonical_bytes(const Row& row) {
  std::string out;
  append_canonical_bytes(row, out);
  return out;
}

// ---------------------------------------------------------------------------
// Reading a line spelled canonically
// ---------------------------------------------------------------------------
//
// Almost every manifest line is the canonical spelling of its row. This
// reader accepts exactly those lines, byte for byte, and builds the row in the
// same pass: member names and punctuation are matched as fixed text, and each
// value is accepted only in the spelling the canonical writer gives it. Any
// other byte makes it give up, and the line goes to the general reader, which
// also words every error. A line it accepts therefore reads to the same row
// as the general reader gives and equals the canonical bytes of that row.

namespace {

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// 0-15 for a lowercase hexadecimal digit, 0xff for every other byte.
constexpr std::array<std::uint8_t, 256> kLowerHex = [] {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = 0xff;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
  return t;
}();

// Exact powers of ten as doubles.
constexpr double kExact10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                               1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The first byte at or after p that is a double quote, a backslash, a control
// byte or not ASCII; end when there is none.
inline const char* find_string_special(const char* p, const char* end) noexcept {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: bytes 0x80 and up are negative, so one compare finds
    // control bytes and non-ASCII bytes alike.
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
  }
  return end;
}

// The length of the well-formed UTF-8 sequence at p (*p >= 0x80), or 0.
inline std::size_t utf8_length(const char* p, const char* end) noexcept {
  const auto byte = [p](int i) { return static_cast<unsigned char>(p[i]); };
  const unsigned char c0 = byte(0);
  std::size_t len;
  unsigned char lo = 0x80;
  unsigned char hi = 0xbf;
  if (c0 < 0xc2) return 0;
  if (c0 < 0xe0) {
    len = 2;
  } else if (c0 < 0xf0) {
    len = 3;
    if (c0 == 0xe0) lo = 0xa0;
    if (c0 == 0xed) hi = 0x9f;
  } else if (c0 < 0xf5) {
    len = 4;
    if (c0 == 0xf0) lo = 0x90;
    if (c0 == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < len) return 0;
  if (byte(1) < lo || byte(1) > hi) return 0;
  for (int k = 2; k < static_cast<int>(len); ++k)
    if (byte(k) < 0x80 || byte(k) > 0xbf) return 0;
  return len;
}


// The double nearest a text that is wholly a number; false when it is not
// one or lies beyond the range of a double.
bool whole_double(std::string_view text, double& d) noexcept {
  json::lex::NumberText t;
  if (text.empty()) return false;
  const auto end = json::lex::scan_number(text.data(), 0, text.size(), t);
  if (end.kind != json::lex::NumberEnd::Kind::Number || end.at != text.size()) return false;
  return json::lex::to_double(text.data(), 0, text.size(), t, d);
}

// A JSON number's parts, as scan_number_text finds them.
struct NumberText {
  bool negative = false;
  bool is_float = false;  // a fraction or an exponent was written
  const char* int_begin = nullptr;
  std::ptrdiff_t int_len = 0;
  const char* frac_begin = nullptr;
  std::ptrdiff_t frac_len = 0;
  long exp = 0;  // capped far beyond the double range
};

// Scans the JSON number at p: the end of it, or nullptr when the text there
// is not one.
inline const char* scan_number_text(const char* p, const char* end, NumberText& n) noexcept {
  n.negative = p != end && *p == '-';
  if (n.negative) ++p;
  if (p == end || !is_digit(*p)) return nullptr;
  n.int_begin = p;
  if (*p == '0')
    ++p;
  else
    while (p != end && is_digit(*p)) ++p;
  n.int_len = p - n.int_begin;
  n.frac_begin = p;
  n.frac_len = 0;
  n.is_float = false;
  n.exp = 0;
  if (p != end && *p == '.') {
    n.is_float = true;
    n.frac_begin = ++p;
    while (p != end && is_digit(*p)) ++p;
    n.frac_len = p - n.frac_begin;
    if (n.frac_len == 0) return nullptr;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    n.is_float = true;
    ++p;
    bool exp_negative = false;
    if (p != end && (*p == '+' || *p == '-')) exp_negative = *p++ == '-';
    if (p == end || !is_digit(*p)) return nullptr;
    for (; p != end && is_digit(*p); ++p)
      if (n.exp < 100000) n.exp = n.exp * 10 + (*p - '0');
    if (exp_negative) n.exp = -n.exp;
  }
  return p;
}

// The double nearest the number text [start, end) scanned into n; false
// when it is beyond the double range or underflows (the general reader
// decides those).
inline bool nearest_double(const NumberText& n, const char* start, const char* end, double& d) noexcept {
  if (n.int_len + n.frac_len <= 15) {
    // At most 15 digits are exact in a double, as are the powers of ten up
    // to 10^22: one correctly rounded operation gives the nearest double.
    std::uint64_t m = 0;
    for (const char* q = n.int_begin; q != n.int_begin + n.int_len; ++q) m = m * 10 + static_cast<std::uint64_t>(*q - '0');
    for (const char* q = n.frac_begin; q != n.frac_begin + n.frac_len; ++q)
      m = m * 10 + static_cast<std::uint64_t>(*q - '0');
    const long scale = n.exp - static_cast<long>(n.frac_len);
    if (scale >= 0 && scale <= 22) {
      d = static_cast<double>(m) * kExact10[scale];
      if (n.negative) d = -d;
      return true;
    }
    if (scale < 0 && scale >= -22) {
      d = static_cast<double>(m) / kExact10[-scale];
      if (n.negative) d = -d;
      return true;
    }
  }
  return whole_double(std::string_view(start, static_cast<std::size_t>(end - start)), d);
}

class CanonicalScan {
 public:
  explicit CanonicalScan(std::string_view line) noexcept : p_(line.data()), end_(line.data() + line.size()) {}

  [[nodiscard]] bool at_end() const noexcept { return p_ == end_; }
  [[nodiscard]] bool next_is(char c) const noexcept { return p_ != end_ && *p_ == c; }

  // Fixed text.
  template <std::size_t N>
  bool text(const char (&literal)[N]) noexcept {
    constexpr std::size_t n = N - 1;
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, literal, n) != 0) return false;
    p_ += n;
    return true;
  }

  // An unsigned integer: "0" or digits without a leading zero, fitting 64 bits.
  bool u64(std::uint64_t& out) noexcept {
    const char* const p = p_;
    const char* q = p;
    while (q != end_ && is_digit(*q)) ++q;
    const auto len = q - p;
    if (len == 0 || len > 20 || (len > 1 && *p == '0')) return false;
    // Twenty digits may pass 2^64 - 1; digit strings of one length compare
    // as their numbers do.
    if (len == 20 && std::memcmp(p, "18446744073709551615", 20) > 0) return false;
    std::uint64_t v = 0;
    for (const char* d = p; d != q; ++d) v = v * 10 + static_cast<std::uint64_t>(*d - '0');
    out = v;
    p_ = q;
    return true;
  }

  // A quoted digest in lowercase hexadecimal.
  bool digest(Digest& out) noexcept {
    if (end_ - p_ < 66 || p_[0] != '"' || p_[65] != '"' || !hex32(p_ + 1, out.bytes)) return false;
    p_ += 66;
    return true;
  }

  // A quoted string as the canonical writer spells it: valid UTF-8, no raw
  // control byte, and only the escapes that writer makes.
  // With `any_simple`, the escaped slash is taken too (an editor's spelling;
  // the bytes are what count).
  bool string(std::string& out, bool any_simple = false) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* run = ++p_;
    const char* p = find_string_special(run, end_);
    if (p != end_ && *p == '"') {  // the common case: nothing to decode
      out.assign(run, static_cast<std::size_t>(p - run));
      p_ = p + 1;
      return true;
    }
    out.clear();
    for (;;) {
      if (p == end_) return false;
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        out.append(run, static_cast<std::size_t>(p - run));
        p_ = p + 1;
        return true;
      }
      if (c == '\\') {
        out.append(run, static_cast<std::size_t>(p - run));
        if (end_ - p < 2) return false;
        char decoded;
        switch (p[1]) {
          case '"': decoded = '"'; break;
          case '\\': decoded = '\\'; break;
          case '/':
            if (!any_simple) return false;
            decoded = '/';
            break;
          case 'b': decoded = '\b'; break;
          case 't': decoded = '\t'; break;
          case 'n': decoded = '\n'; break;
          case 'f': decoded = '\f'; break;
          case 'r': decoded = '\r'; break;
          case 'u': {
            // Only \u00XX, lowercase, for a control byte with no short escape.
            if (end_ - p < 6 || p[2] != '0' || p[3] != '0' || (p[4] != '0' && p[4] != '1')) return false;
            const unsigned low = kLowerHex[static_cast<unsigned char>(p[5])];
            if (low > 15) return false;
            const unsigned v = (p[4] == '1' ? 16u : 0u) + low;
            if (v == 0x08 || v == 0x09 || v == 0x0a || v == 0x0c || v == 0x0d) return false;
            out.push_back(static_cast<char>(v));
            p += 6;
            run = p;
            p = find_string_special(p, end_);
            continue;
          }
          default: return false;
        }
        out.push_back(decoded);
        p += 2;
        run = p;
      } else if (c < 0x20) {
        return false;
      } else {
        const std::size_t len = utf8_length(p, end_);
        if (len == 0) return false;
        p += len;
      }
      p = find_string_special(p, end_);
    }
  }

  // A camera value: the canonical spelling of a 32-bit float widened to a
  // double, read as the general reader does (the double nearest the text,
  // then narrowed).
  //
  // The plain form [-]I.F with at most 15 significant digits is decided in
  // one pass: it reads as m / 10^k in one correctly rounded division, and
  // since two different decimals of at most 15 significant digits never read
  // as the same double, its digits are the shortest round-trip digits of that
  // double; what is left to check is the layout. Other texts (exponents,
  // longer digit strings) are read in full and compared with the float's
  // canonical spelling.
  bool f32(float& out) noexcept {
    const char* const start = p_;
    const char* p = start;
    const bool negative = p != end_ && *p == '-';
    if (negative) ++p;
    const char* const int_begin = p;
    std::uint64_t m = 0;  // wraps for long texts, which the general path takes
    for (; p != end_ && is_digit(*p); ++p) m = m * 10 + static_cast<std::uint64_t>(*p - '0');
    const auto int_len = p - int_begin;
    if (int_len == 0 || p == end_ || *p != '.') return general_f32(start, out);
    const char* const frac_begin = ++p;
    for (; p != end_ && is_digit(*p); ++p) m = m * 10 + static_cast<std::uint64_t>(*p - '0');
    const auto frac_len = p - frac_begin;
    if (frac_len == 0 || (p != end_ && (*p == 'e' || *p == 'E'))) return general_f32(start, out);
    if (int_len > 1 && *int_begin == '0') return false;                         // a leading zero
    if (frac_len > 1 && frac_begin[frac_len - 1] == '0') return false;          // a trailing zero
    const bool zero_int = *int_begin == '0';
    if (zero_int ? frac_len > 15 : int_len + frac_len > 15) return general_f32(start, out);
    // 0.0000ddd is the most a plain canonical spelling puts before the digits.
    if (zero_int && frac_len >= 5 && std::memcmp(frac_begin, "00000", 5) == 0) return false;
    double d = static_cast<double>(m) / kExact10[frac_len];
    if (negative) d = -d;
    const auto f = static_cast<float>(d);
    // The canonical text of the widened float reads back as that double, so
    // a text naming any other double is not it.
    if (static_cast<double>(f) != d) return false;
    out = f;
    p_ = p;
    return true;
  }

  // A quoted block id: "b" and the number without leading zeros.
  bool block_id(doc::Id<doc::BlockKind>& out) noexcept {
    if (!text("\"b")) return false;
    std::uint32_t n;
    if (!id_number(n) || !text("\"")) return false;
    out = doc::Id<doc::BlockKind>(n);
    return true;
  }

  // A quoted reference as EntityRef::append_to spells it.
  bool entity_ref(doc::EntityRef& out) noexcept {
    if (end_ - p_ < 3 || *p_ != '"') return false;
    switch (p_[1]) {
      case 'b': return id_ref<doc::BlockKind>(out, "\"block b");
      case 'p': return id_ref<doc::PinKind>(out, "\"pin p");
      case 'r':
        if (end_ - p_ > 6 && p_[6] == '-') return id_ref<doc::RouteLabelKind>(out, "\"route-label x");
        return id_ref<doc::RouteKind>(out, "\"route r");
      case 't': return id_ref<doc::TextKind>(out, "\"text t");
      case 'i': return id_ref<doc::ImageKind>(out, "\"image i");
      case 'd':
        if (!text("\"document\"")) return false;
        out = doc::EntityRef();
        return true;
      case 'a':
        if (end_ - p_ > 2 && p_[2] == 'r') return id_ref<doc::AreaKind>(out, "\"area a");
        return asset_ref(out);
      default: return false;
    }
  }

  // --- Lines in another spelling ---
  //
  // An editor's line: white space between tokens and members in any order,
  // each value in a spelling this scanner knows (anything else, unknown
  // members and repeated ones included, makes it give up). `equivalent`
  // tells whether the line's generic value is written canonically as the
  // row's canonical bytes: it is unless the line carries something the row
  // does not keep (an absent author id, an empty optional list, a false
  // `truncated`, a camera value that is not a 32-bit float written as one).
  bool loose_row(Row& row, bool& equivalent) {
    equivalent = true;
    skip_ws();
    if (!text("{")) return false;
    std::uint32_t seen = 0;
    skip_ws();
    for (;;) {
      std::string_view k;
      if (!key(k)) return false;
      const Field field = field_of(k);
      if (field == Field::Unknown) return false;
      const auto bit = std::uint32_t{1} << static_cast<unsigned>(field);
      if (seen & bit) return false;
      seen |= bit;
      bool empty = false;
      switch (field) {
        case Field::Rev:
          if (!u64(row.rev)) return false;
          break;
        case Field::WallTime:
          if (!u64(row.wall_time)) return false;
          break;
        case Field::Kind:
          if (!loose_kind(row.kind)) return false;
          break;
        case Field::Author:
          if (!loose_author(row.author, equivalent)) return false;
          break;
        case Field::Label:
          if (!string(row.label, true)) return false;
          break;
        case Field::Scope:
          if (!list(empty, [&] {
                doc::Id<doc::BlockKind> id;
                if (!block_id(id)) return false;
                row.scope.push_back(id);
                return true;
              }))
            return false;
          break;
        case Field::ScopeNames:
          if (!list(empty, [&] { return string(row.scope_names.emplace_back(), true); })) return false;
          if (empty) equivalent = false;
          break;
        case Field::Camera:
          if (!loose_camera(row.camera, equivalent)) return false;
          break;
        case Field::Touched:
          if (!list(empty, [&] {
                doc::EntityRef ref;
                if (!entity_ref(ref)) return false;
                row.touched.push_back(ref);
                return true;
              }))
            return false;
          if (empty) equivalent = false;
          break;
        case Field::Truncated:
          if (text("true")) {
            row.truncated = true;
          } else if (text("false")) {
            row.truncated = false;
            equivalent = false;
          } else {
            return false;
          }
          break;
        case Field::Hash:
          if (!digest(row.hash)) return false;
          break;
        case Field::Parent:
          if (!digest(row.parent)) return false;
          break;
        case Field::Unknown: return false;
      }
      if (!next_member()) break;
    }
    if (!text("}")) return false;
    skip_ws();
    constexpr std::uint32_t required =
        (1u << static_cast<unsigned>(Field::Rev)) | (1u << static_cast<unsigned>(Field::Kind)) |
        (1u << static_cast<unsigned>(Field::WallTime)) | (1u << static_cast<unsigned>(Field::Author)) |
        (1u << static_cast<unsigned>(Field::Label)) | (1u << static_cast<unsigned>(Field::Scope)) |
        (1u << static_cast<unsigned>(Field::Camera)) | (1u << static_cast<unsigned>(Field::Hash)) |
        (1u << static_cast<unsigned>(Field::Parent));
    return at_end() && (seen & required) == required;
  }

 private:
  void skip_ws() noexcept {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // A member name without escapes, its colon and the white space around.
  bool key(std::string_view& k) noexcept {
    if (p_ == end_ || *p_ != '"') return false;
    const char* const begin = p_ + 1;
    const char* q = find_string_special(begin, end_);
    if (q == end_ || *q != '"') return false;
    k = std::string_view(begin, static_cast<std::size_t>(q - begin));
    p_ = q + 1;
    skip_ws();
    if (!text(":")) return false;
    skip_ws();
    return true;
  }

  // After a member's value: true past a comma (and white space), false at
  // anything else (the caller expects the closing brace).
  bool next_member() noexcept {
    skip_ws();
    if (p_ != end_ && *p_ == ',') {
      ++p_;
      skip_ws();
      return true;
    }
    return false;
  }

  template <class Each>
  bool list(bool& empty, Each&& each) {
    if (!text("[")) return false;
    skip_ws();
    empty = text("]");
    if (empty) return true;
    for (;;) {
      if (!each()) return false;
      skip_ws();
      if (text(",")) {
        skip_ws();
        continue;
      }
      return text("]");
    }
  }

  bool loose_kind(RowKind& kind) noexcept {
    if (text("\"edit\"")) {
      kind = RowKind::Edit{};
      return true;
    }
    if (text("\"tag\"")) {
      kind = RowKind::Tag{};
      return true;
    }
    if (text("\"untag\"")) {
      kind = RowKind::Untag{};
      return true;
    }
    // {"undo": {"of": N}} and {"redo": {"of": N}}; the unit kinds' object
    // forms are left to the general reader.
    if (!text("{")) return false;
    skip_ws();
    std::string_view k;
    if (!key(k) || (k != "undo" && k != "redo") || !text("{")) return false;
    skip_ws();
    std::string_view of_key;
    std::uint64_t of;
    if (!key(of_key) || of_key != "of" || !u64(of)) return false;
    skip_ws();
    if (!text("}")) return false;
    skip_ws();
    if (!text("}")) return false;
    if (k == "undo")
      kind = RowKind::Undo{of};
    else
      kind = RowKind::Redo{of};
    return true;
  }

  bool loose_author(Identity& author, bool& equivalent) {
    if (!text("{")) return false;
    skip_ws();
    bool have_name = false;
    bool have_id = false;
    for (;;) {
      std::string_view k;
      if (!key(k)) return false;
      if (k == "name") {
        if (have_name || !string(author.name, true)) return false;
        have_name = true;
      } else if (k == "id") {
        if (have_id) return false;
        have_id = true;
        if (text("null")) {
          author.id.reset();
        } else {
          author.id.emplace();
          if (!string(*author.id, true)) return false;
        }
      } else {
        return false;
      }
      if (!next_member()) break;
    }
    if (!text("}") || !have_name) return false;
    if (!have_id) equivalent = false;
    return true;
  }

  bool loose_camera(Camera& camera, bool& equivalent) noexcept {
    if (!text("{")) return false;
    skip_ws();
    unsigned have = 0;
    for (;;) {
      std::string_view k;
      if (!key(k)) return false;
      float* slot = nullptr;
      unsigned bit = 0;
      if (k == "x") {
        slot = &camera.x;
        bit = 1;
      } else if (k == "y") {
        slot = &camera.y;
        bit = 2;
      } else if (k == "zoom") {
        slot = &camera.zoom;
        bit = 4;
      } else {
        return false;
      }
      if ((have & bit) || !loose_f32(*slot, equivalent)) return false;
      have |= bit;
      if (!next_member()) break;
    }
    return text("}") && have == 7;
  }

  // Any JSON number, narrowed as the general reader narrows a camera value.
  bool loose_f32(float& out, bool& equivalent) noexcept {
    NumberText n;
    const char* const end = scan_number_text(p_, end_, n);
    if (end == nullptr) return false;
    double d = 0;
    if (!nearest_double(n, p_, end, d)) return false;
    const auto f = static_cast<float>(d);
    if (std::isinf(f)) return false;
    // An integer is an integer in the generic value; a float naming another
    // double is written with that double's digits.
    if (!n.is_float || static_cast<double>(f) != d) equivalent = false;
    out = f;
    p_ = end;
    return true;
  }

  // An id number: "0" or up to ten digits without a leading zero, at most
  // 2^32 - 1.
  bool id_number(std::uint32_t& out) noexcept {
    std::uint64_t v;
    const char* const start = p_;
    if (!u64(v) || p_ - start > 10 || v > 0xffffffffULL) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  }

  template <class K, std::size_t N>
  bool id_ref(doc::EntityRef& out, const char (&opening)[N]) noexcept {
    std::uint32_t n;
    if (!text(opening) || !id_number(n) || !text("\"")) return false;
    out = doc::EntityRef(doc::Id<K>(n));
    return true;
  }

  bool asset_ref(doc::EntityRef& out) noexcept {
    doc::Hash<doc::AssetKind> h;
    if (!text("\"asset ") || end_ - p_ < 65 || p_[64] != '"' || !hex32(p_, h.bytes)) return false;
    p_ += 65;
    out = doc::EntityRef(h);
    return true;
  }

  // 64 lowercase hexadecimal digits at s.
  static bool hex32(const char* s, std::array<std::uint8_t, 32>& out) noexcept {
#ifdef __SSE2__
    // Sixteen digits at a time: classify (bytes from 0x80 up are negative,
    // so they fail both ranges), take the nibbles, then join each pair.
    const __m128i below_0 = _mm_set1_epi8('0' - 1);
    const __m128i above_9 = _mm_set1_epi8('9' + 1);
    const __m128i below_a = _mm_set1_epi8('a' - 1);
    const __m128i above_f = _mm_set1_epi8('f' + 1);
    const __m128i zero = _mm_set1_epi8('0');
    const __m128i ten_below_a = _mm_set1_epi8('a' - 10);
    const __m128i low_bytes = _mm_set1_epi16(0x00ff);
    for (std::size_t half = 0; half < 2; ++half) {
      __m128i pairs[2];
      for (std::size_t j = 0; j < 2; ++j) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32 * half + 16 * j));
        const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(c, below_0), _mm_cmplt_epi8(c, above_9));
        const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(c, below_a), _mm_cmplt_epi8(c, above_f));
        if (_mm_movemask_epi8(_mm_or_si128(digit, letter)) != 0xffff) return false;
        const __m128i nibbles = _mm_or_si128(_mm_and_si128(digit, _mm_sub_epi8(c, zero)),
                                             _mm_and_si128(letter, _mm_sub_epi8(c, ten_below_a)));
        // Each 16-bit lane holds the high nibble in its low byte.
        pairs[j] = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(nibbles, low_bytes), 4), _mm_srli_epi16(nibbles, 8));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + 16 * half), _mm_packus_epi16(pairs[0], pairs[1]));
    }
    return true;
#else
    unsigned bad = 0;
    for (std::size_t i = 0; i < 32; ++i) {
      const unsigned hi = kLowerHex[static_cast<unsigned char>(s[2 * i])];
      const unsigned lo = kLowerHex[static_cast<unsigned char>(s[2 * i + 1])];
      bad |= hi | lo;
      out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return (bad & 0xf0) == 0;
#endif
  }

  // Any other text: read it as the general reader does, write the float's
  // canonical spelling and compare.
  bool general_f32(const char* start, float& out) noexcept {
    const char* end = start;
    while (end != end_ && (is_digit(*end) || *end == '.' || *end == '-' || *end == '+' || *end == 'e' || *end == 'E'))
      ++end;
    if (end == start) return false;
    double d = 0;
    if (!whole_double(std::string_view(start, static_cast<std::size_t>(end - start)), d)) return false;
    const auto f = static_cast<float>(d);
    if (std::isinf(f)) return false;
    char buf[kFloatRoom];
    const char* w = put_float(buf, static_cast<double>(f));
    if (w - buf != end - start || std::memcmp(buf, start, static_cast<std::size_t>(end - start)) != 0) return false;
    out = f;
    p_ = end;
    return true;
  }

  const char* p_;
  const char* end_;
};

// The body of read_canonical_row; row starts out default.
bool scan_canonical_row(std::string_view line, Row& row) {
  CanonicalScan s(line);
  if (!s.text("{\"author\":{\"id\":")) return false;
  if (!s.text("null")) {
    row.author.id.emplace();
    if (!s.string(*row.author.id)) return false;
  }
  if (!s.text(",\"name\":") || !s.string(row.author.name)) return false;
  if (!s.text("},\"camera\":{\"x\":") || !s.f32(row.camera.x) || !s.text(",\"y\":") || !s.f32(row.camera.y) ||
      !s.text(",\"zoom\":") || !s.f32(row.camera.zoom))
    return false;
  if (!s.text("},\"hash\":") || !s.digest(row.hash) || !s.text(",\"kind\":")) return false;
  if (s.text("\"edit\"")) {
    row.kind = RowKind::Edit{};
  } else if (s.text("\"tag\"")) {
    row.kind = RowKind::Tag{};
  } else if (s.text("\"untag\"")) {
    row.kind = RowKind::Untag{};
  } else {
    const bool undo = s.text("{\"undo\":{\"of\":");
    if (!undo && !s.text("{\"redo\":{\"of\":")) return false;
    std::uint64_t of;
    if (!s.u64(of) || !s.text("}}")) return false;
    if (undo)
      row.kind = RowKind::Undo{of};
    else
      row.kind = RowKind::Redo{of};
  }
  if (!s.text(",\"label\":") || !s.string(row.label)) return false;
  if (!s.text(",\"parent\":") || !s.digest(row.parent)) return false;
  if (!s.text(",\"rev\":") || !s.u64(row.rev)) return false;
  if (!s.text(",\"scope\":[")) return false;
  if (!s.text("]")) {
    do {
      doc::Id<doc::BlockKind> id;
      if (!s.block_id(id)) return false;
      row.scope.push_back(id);
    } while (s.text(","));
    if (!s.text("]")) return false;
  }
  // The optional members appear only when they hold something.
  if (s.text(",\"scope_names\":[")) {
    do {
      if (!s.string(row.scope_names.emplace_back())) return false;
    } while (s.text(","));
    if (!s.text("]")) return false;
  }
  if (s.text(",\"touched\":[")) {
    do {
      doc::EntityRef ref;
      if (!s.entity_ref(ref)) return false;
      row.touched.push_back(ref);
    } while (s.text(","));
    if (!s.text("]")) return false;
  }
  if (s.text(",\"truncated\":true")) row.truncated = true;
  return s.text(",\"wall_time\":") && s.u64(row.wall_time) && s.text("}") && s.at_end();
}

// The last line read_row read without the general reader, with the
// canonical bytes of its generic value when those are not the line itself,
// so that digest_as_written on the same line need not look at it again.
// Plain bytes (no constructor, no destructor) keep the thread-local access
// free of guards.
struct RowMemo {
  static constexpr std::size_t kCapacity = 2048;
  std::size_t line_size;       // 0: none
  std::size_t canonical_size;  // 0: the line is canonical
  char line[kCapacity];
  char canonical[kCapacity];
};
thread_local RowMemo row_memo;

void remember_line(RowMemo& memo, std::string_view line) noexcept {
  if (line.size() > RowMemo::kCapacity) {
    memo.line_size = 0;
    return;
  }
  std::memcpy(memo.line, line.data(), line.size());
  memo.line_size = line.size();
  memo.canonical_size = 0;
}

void remember_canonical(std::string_view line) noexcept { remember_line(row_memo, line); }

// The line's generic value is written as the row's canonical bytes.
void remember_equivalent(std::string_view line, const Row& row) noexcept {
  RowMemo& memo = row_memo;
  remember_line(memo, line);
  if (memo.line_size == 0) return;
  if (canonical_room(row) > RowMemo::kCapacity) {
    memo.line_size = 0;
    return;
  }
  memo.canonical_size = static_cast<std::size_t>(put_row(memo.canonical, row) - memo.canonical);
}

// The canonical bytes of the line's generic value when the line is the one
// remembered, else nullopt.
std::optional<std::string_view> remembered(std::string_view line) noexcept {
  const RowMemo& memo = row_memo;
  if (line.empty() || memo.line_size != line.size() || std::memcmp(memo.line, line.data(), line.size()) != 0)
    return std::nullopt;
  if (memo.canonical_size == 0) return line;
  return std::string_view(memo.canonical, memo.canonical_size);
}

}  // namespace

bool read_canonical_row(std::string_view line, Row& row) {
  row = Row{};
  if (scan_canonical_row(line, row)) return true;
  row = Row{};
  return false;
}

namespace {

// The general reader: every spelling, every error worded.
json::Status read_row_general(std::string_view line, Row& row) {
  // Keys and escaped strings land here; kept across rows so that reading a
  // manifest does not allocate a scratch buffer per line.
  thread_local std::string scratch;
  json::Reader reader(line);
  LS_TRY(read_row_object(reader, scratch, row));
  return reader.finish();
}

}  // namespace

// The row is built in a local and moved into the result: libc++ 16's
// std::expected keeps its has-value flag in the tail padding of the value,
// where writing the value in place through *result clobbers it.
json::Result<Row> read_row(std::string_view line) {
  Row row;
  if (scan_canonical_row(line, row)) {
    remember_canonical(line);
    return row;
  }
  row = Row{};
  bool equivalent = false;
  if (CanonicalScan(line).loose_row(row, equivalent)) {
    if (equivalent) remember_equivalent(line, row);
    return row;
  }
  row = Row{};
  LS_TRY(read_row_general(line, row));
  return row;
}

json::Result<Row> read_row_generally(std::string_view line) {
  Row row;
  LS_TRY(read_row_general(line, row));
  return row;
}

// ---------------------------------------------------------------------------
// Digest as written
// ---------------------------------------------------------------------------
namespace {

// Canonicalises JSON text in one pass over the reader, without building a
// value tree: each object's members are written into `arena` as they come,
// then put in key order. The result equals write_canonical of the text's
// generic value (a repeated key keeps its last value).
class Canonicaliser {
 public:
  struct Member {
    std::size_t key_at, key_len;      // raw key bytes in keys
    std::size_t value_at, value_len;  // canonical value bytes in the output
    std::uint64_t prefix;             // the key's first eight bytes, big-endian, zero-padded
  };

  // The sort prefix of a key: comparing prefixes as numbers compares the
  // keys bytewise, unless they are equal (then the keys decide).
  static std::uint64_t prefix_of(std::string_view key) noexcept {
    std::uint64_t v = 0;
    const std::size_t n = std::min<std::size_t>(key.size(), 8);
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{static_cast<unsigned char>(key[i])} << (56 - 8 * i);
    return v;
  }
  // Working space, reused from line to line.
  struct Buffers {
    std::string scratch;
    std::string keys;
    std::vector<Member> members;
  };

  Canonicaliser(std::string_view text, Buffers& buffers)
      : reader_(text), scratch_(buffers.scratch), keys_(buffers.keys), members_(buffers.members) {
    keys_.clear();
    members_.clear();
  }

  json::Status run(std::string& out) {
    LS_TRY(value(out));
    return reader_.finish();
  }

  // Ends an object whose members (from `base` on) have had their values
  // written to `out` from `start` on, in the order they came: puts them in
  // key order (a repeated key keeps its last value) and drops the members.
  static void close_object(std::string& out, const std::string& keys, std::vector<Member>& members,
                           std::size_t base, std::size_t start) {
    const auto first = members.begin() + static_cast<std::ptrdiff_t>(base);
    const auto key_of = [&keys](const Member& m) { return std::string_view(keys.data() + m.key_at, m.key_len); };
    const auto before = [&key_of](const Member& a, const Member& b) {
      return a.prefix != b.prefix ? a.prefix < b.prefix : key_of(a) < key_of(b);
    };
    // Objects are small: a stable insertion sort needs no buffer.
    for (auto it = first + (first != members.end()); it < members.end(); ++it) {
      const Member m = *it;
      auto hole = it;
      for (; hole != first && before(m, *(hole - 1)); --hole) *hole = *(hole - 1);
      *hole = m;
    }
    // Lay out the sorted members after the raw values, then move them down.
    const std::size_t laid = out.size();
    out.push_back('{');
    bool first_member = true;
    for (auto it = first; it != members.end(); ++it) {
      if (it + 1 != members.end() && it->prefix == (it + 1)->prefix && key_of(*it) == key_of(*(it + 1)))
        continue;  // last one wins
      if (!first_member) out.push_back(',');
      first_member = false;
      write_canonical_string(key_of(*it), out);
      out.push_back(':');
      out.append(out, it->value_at, it->value_len);
    }
    out.push_back('}');
    out.erase(start, laid - start);
    members.resize(base);
  }

 private:
  json::Status value(std::string& out) {
    auto type = reader_.peek();
    if (!type) return std::unexpected(std::move(type.error()));
    switch (*type) {
      case json::Type::Null:
        LS_TRY(reader_.null_if_present());
        put(out, "null");
        return {};
      case json::Type::Bool: {
        auto b = reader_.boolean();
        if (!b) return std::unexpected(std::move(b.error()));
        out += *b ? "true" : "false";
        return {};
      }
      case json::Type::Number: {
        auto n = reader_.number("a number");
        if (!n) return std::unexpected(std::move(n.error()));
        switch (n->kind) {
          case json::Number::Kind::Unsigned: append_int(n->u, out); break;
          case json::Number::Kind::Signed: append_int(n->i, out); break;
          case json::Number::Kind::Float: write_canonical_float(n->f, out); break;
        }
        return {};
      }
      case json::Type::String: {
        auto s = reader_.string(scratch_);
        if (!s) return std::unexpected(std::move(s.error()));
        write_canonical_string(*s, out);
        return {};
      }
      case json::Type::Array: {
        LS_TRY(reader_.begin_array());
        out.push_back('[');
        bool first = true;
        for (;;) {
          auto more = reader_.element();
          if (!more) return std::unexpected(std::move(more.error()));
          if (!*more) break;
          if (!first) out.push_back(',');
          first = false;
          LS_TRY(value(out));
        }
        out.push_back(']');
        return {};
      }
      case json::Type::Object: return object(out);
    }
    return {};
  }

  json::Status object(std::string& out) {
    LS_TRY(reader_.begin_object());
    const std::size_t base = members_.size();
    const std::size_t keys_base = keys_.size();
    const std::size_t start = out.size();
    for (;;) {
      auto key = reader_.key(scratch_);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      Member m{keys_.size(), (*key)->size(), 0, 0, Canonicaliser::prefix_of(**key)};
      keys_.append(**key);
      m.value_at = out.size();
      LS_TRY(value(out));
      m.value_len = out.size() - m.value_at;
      members_.push_back(m);
    }
    close_object(out, keys_, members_, base, start);
    keys_.resize(keys_base);
    return {};
  }

  json::Reader reader_;
  std::string& scratch_;
  std::string& keys_;
  std::vector<Member>& members_;
};


// The same canonical bytes by a scanner of its own, for the spellings editors
// write (white space, members in any order, plain escapes): no reader state,
// and values without escapes copied as they stand. It takes only well-formed
// text and gives up (false) on anything it does not handle, such as \u
// escapes, deep nesting or numbers the reader would refuse, leaving those to
// the Canonicaliser above.
class QuickCanonicaliser {
 public:
  using Member = Canonicaliser::Member;

  QuickCanonicaliser(std::string_view text, Canonicaliser::Buffers& buffers) noexcept
      : p_(text.data()),
        end_(text.data() + text.size()),
        scratch_(buffers.scratch),
        keys_(buffers.keys),
        members_(buffers.members) {
    keys_.clear();
    members_.clear();
  }

  bool run(std::string& out) {
    skip_ws();
    if (!value(out, 0)) return false;
    skip_ws();
    return p_ == end_;
  }

 private:
  // Well inside the general reader's nesting limit.
  static constexpr int kMaxDepth = 64;

  void skip_ws() noexcept {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool value(std::string& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return depth < kMaxDepth && object(out, depth + 1);
      case '[': return depth < kMaxDepth && array(out, depth + 1);
      case '"': {
        std::string_view s;
        bool escaped = false;
        const char* const start = p_;
        if (!string(s, escaped)) return false;
        if (escaped)
          write_canonical_string(s, out);
        else  // nothing in it needs an escape: the text is canonical
          out.append(start, static_cast<std::size_t>(p_ - start));
        return true;
      }
      case 't': return word("true", out);
      case 'f': return word("false", out);
      case 'n': return word("null", out);
      default: return number(out);
    }
  }

  template <std::size_t N>
  bool word(const char (&literal)[N], std::string& out) {
    constexpr std::size_t n = N - 1;
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, literal, n) != 0) return false;
    p_ += n;
    out.append(literal, n);
    return true;
  }

  // At '"': the string's bytes, viewing the text when it holds no escape,
  // else scratch_ (valid until the next string).
  bool string(std::string_view& result, bool& escaped) {
    const char* run = ++p_;
    const char* p = find_string_special(run, end_);
    escaped = false;
    for (;;) {
      if (p == end_) return false;
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') break;
      if (c == '\\') {
        if (!escaped) scratch_.clear();
        escaped = true;
        scratch_.append(run, static_cast<std::size_t>(p - run));
        if (end_ - p < 2) return false;
        const char decoded = json::lex::short_escape(p[1]);
        if (decoded == '\0') return false;  // \u and every invalid escape
        scratch_.push_back(decoded);
        p += 2;
        run = p;
      } else if (c < 0x20) {
        return false;
      } else {
        const std::size_t len = utf8_length(p, end_);
        if (len == 0) return false;
        p += len;
      }
      p = find_string_special(p, end_);
    }
    if (escaped) {
      scratch_.append(run, static_cast<std::size_t>(p - run));
      result = scratch_;
    } else {
      result = std::string_view(run, static_cast<std::size_t>(p - run));
    }
    p_ = p + 1;
    return true;
  }

  bool number(std::string& out) {
    const char* const start = p_;
    NumberText n;
    const char* const end = scan_number_text(start, end_, n);
    if (end == nullptr) return false;
    p_ = end;
    if (!n.is_float) {
      // An integer that fits is written as it stands (JSON has no leading
      // zeros); -0 and integers beyond 64 bits are floats.
      const bool fits =
          n.negative ? (n.int_len < 19 || (n.int_len == 19 && std::memcmp(n.int_begin, "9223372036854775808", 19) <= 0)) &&
                           !(n.int_len == 1 && *n.int_begin == '0')
                     : n.int_len < 20 || (n.int_len == 20 && std::memcmp(n.int_begin, "18446744073709551615", 20) <= 0);
      if (fits) {
        out.append(start, static_cast<std::size_t>(end - start));
        return true;
      }
    }
    double d = 0;
    if (!nearest_double(n, start, end, d)) return false;
    write_canonical_float(d, out);
    return true;
  }

  bool array(std::string& out, int depth) {
    ++p_;
    out.push_back('[');
    skip_ws();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      out.push_back(']');
      return true;
    }
    for (;;) {
      if (!value(out, depth)) return false;
      skip_ws();
      if (p_ == end_) return false;
      if (*p_ == ']') break;
      if (*p_ != ',') return false;
      ++p_;
      out.push_back(',');
      skip_ws();
    }
    ++p_;
    out.push_back(']');
    return true;
  }

  bool object(std::string& out, int depth) {
    ++p_;
    skip_ws();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      out.append("{}", 2);
      return true;
    }
    const std::size_t base = members_.size();
    const std::size_t keys_base = keys_.size();
    const std::size_t start = out.size();
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      std::string_view key;
      bool escaped = false;
      if (!string(key, escaped)) return false;
      Member m{keys_.size(), key.size(), 0, 0, Canonicaliser::prefix_of(key)};
      keys_.append(key);
      skip_ws();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_ws();
      m.value_at = out.size();
      if (!value(out, depth)) return false;
      m.value_len = out.size() - m.value_at;
      members_.push_back(m);
      skip_ws();
      if (p_ == end_) return false;
      if (*p_ == '}') break;
      if (*p_ != ',') return false;
      ++p_;
      skip_ws();
    }
    ++p_;
    Canonicaliser::close_object(out, keys_, members_, base, start);
    keys_.resize(keys_base);
    return true;
  }

  const char* p_;
  const char* end_;
  std::string& scratch_;
  std::string& keys_;
  std::vector<Member>& members_;
};
}  // namespace

// The canonical bytes of every row open with this.
constexpr std::string_view kCanonicalOpening = "{\"author\":{\"id\":";

Digest digest_as_written(const Row& row, std::string_view line) {
  // A line in canonical form is the canonical form of its own generic value,
  // so its digest is that of its bytes whatever row it is given with; the
  // line read_row just found canonical needs no second look.
  if (const auto bytes = remembered(line)) return Digest::of(*bytes);
  thread_local std::string canonical;
  std::string& out = canonical;
  if (line.starts_with(kCanonicalOpening)) {
    out.clear();
    append_canonical_bytes(row, out);
    if (out == line) return Digest::of(line);
  }
  thread_local Canonicaliser::Buffers buffers;
  out.clear();
  if (QuickCanonicaliser(line, buffers).run(out)) return Digest::of(out);
  out.clear();
  Canonicaliser canon(line, buffers);
  if (!canon.run(out)) {
    // Not reached for a line that was read as a row; the generic reader
    // decides what it would have said.
    auto value = json::parse(line);
    out.clear();
    if (value) write_canonical(*value, out);
    else out.assign(line);
  }
  return Digest::of(out);
}

}  // namespace loomstave_store
