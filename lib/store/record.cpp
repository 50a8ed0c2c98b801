/*
 * Reads manifest rows from JSON, writes them back as one canonical text and hashes such text.
 * Reading goes from read_row through read_row_object to a reader for each field, and the first
 * error is passed straight up. Writing puts keys in byte order without spaces; rows, value trees
 * and the streaming Canonicaliser share the same string and float writers, so that they agree byte
 * for byte. digest_as_written joins the two sides: it hashes a line that is already canonical as
 * it stands, and otherwise the canonical form of everything the line says.
 */
#include "store/record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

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

// Evaluates expr once and moves its value into lhs only on success, so a failed read leaves lhs as
// it was. The do/while shell makes each use a single statement, which can stand before a break in
// a case.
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
  // N counts the literal's closing zero byte, which must not reach the output.
  out.append(literal, N - 1);
}

}  // namespace

// Hashes a fixed text, so every call gives the same digest; changing a single byte of the text
// changes it.
Digest genesis() noexcept { return Digest::of(std::string_view("loomstave.manifest.v1")); }

// Looks the name up by the variant's index, so this list must stay in the order of the variant's
// alternatives. The same spellings are matched by kind_name on reading.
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

// Reads a double and narrows it to the nearest float, so a row may hold a slightly different
// number from the one in its line. This is one reason why digest_as_written cannot rely on the row
// alone.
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

// Copies the text out at once: the view may lie in scratch, which the next key or string
// overwrites.
json::Status read_string_into(json::Reader& reader, std::string& scratch, std::string& out) {
  auto s = reader.string(scratch);
  if (!s) return std::unexpected(std::move(s.error()));
  out.assign(s->data(), s->size());
  return {};
}

// Takes the members in any order and skips those it does not know. A name is required; an id may
// be absent or null, and both leave a fresh Identity without one. A repeated member is an error
// even if both values agree.
json::Status read_identity(json::Reader& reader, std::string& scratch, Identity& out) {
  LS_TRY(reader.begin_object("struct Identity"));
  bool have_name = false;
  bool have_id = false;
  for (;;) {
    auto key = reader.key(scratch);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    // This view may lie in scratch, so it must not be used once the member's value has been read
    // through the same buffer.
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

// Maps each key to an index that selects the seen flag, the name for errors and the target member
// alike. All three numbers are required.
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
  // Checked in the order of names, so an object with only a zoom is reported as lacking x.
  for (std::size_t f = 0; f < 3; ++f)
    if (!have[f]) return std::unexpected(missing(reader, names[f]));
  return {};
}

// Used in the error text alone; it has to be kept in step with kind_name by hand.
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
  // Doubles as the mark that the field was seen, so an `of` of 0 still counts as given and a
  // second one is still refused.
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

// Accepts two spellings: a bare string for the kinds without a payload, or an object with exactly
// one entry, such as {"undo":{"of":7}}. {"edit":null} reads the same as "edit", while a bare
// "undo" is refused because it lacks its number.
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
  // The object has to close here. A second key is refused whatever it is, even a repeat of the
  // first.
  auto next = reader.key(scratch);
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next) return std::unexpected(reader.error_on_value("invalid length 2, expected map containing 1 entry"));
  return kind;
}

// Each value is both a bit number in read_row_object's `seen` and an index into kFieldNames, so
// the two lists must keep the same order. Unknown stays last because it has no name, and the 32
// bits of `seen` limit how many fields there can be.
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

// Switches on the length first, so a key is compared with at most three names. A new field needs
// its test under its own length: put elsewhere, it would never match and the field would be
// skipped as unknown.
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

// Calls `each` once per element, and not at all for an empty array. `each` must read exactly one
// value, or the reader would no longer stand between elements when it is asked for the next one.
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

// Fills `row` in whatever order the fields come. The list fields are appended to, so the row must
// start out empty. On an error it is left partly filled, and read_row then drops it.
json::Status read_row_object(json::Reader& reader, std::string& scratch, Row& row) {
  LS_TRY(reader.begin_object("struct Row"));
  std::uint32_t seen = 0;
  for (;;) {
    auto key = reader.key(scratch);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    const Field field = field_of(**key);
    // The value is passed over and leaves no trace in the row; digest_as_written goes back to the
    // line to take such fields into account.
    if (field == Field::Unknown) {
      LS_TRY(reader.skip());
      continue;
    }
    const auto bit = std::uint32_t{1} << static_cast<unsigned>(field);
    // Stricter than the Canonicaliser, which lets a repeated key keep its last value: here a
    // repeat of a known field ends the read.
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
  // scope_names, touched and truncated are left out on purpose: append_canonical_bytes omits them
  // when empty or false, so their absence has to read back as just that.
  constexpr Field required[] = {Field::Rev,   Field::Kind,   Field::WallTime, Field::Author, Field::Label,
                                Field::Scope, Field::Camera, Field::Hash,     Field::Parent};
  for (auto f : required)
    if (!(seen & (std::uint32_t{1} << static_cast<unsigned>(f))))
      return std::unexpected(missing(reader, kFieldNames[static_cast<std::size_t>(f)]));
  return {};
}

}  // namespace

// Builds a fresh row for each line and gives back either the whole row or the error, never a
// half-filled row. Each thread has its own scratch buffer, so calls on different threads need no
// lock.
json::Result<Row> read_row(std::string_view line) {
  // Keys and escaped strings land here; kept across rows so that reading a
  // manifest does not allocate a scratch buffer per line.
  thread_local std::string scratch;
  json::Reader reader(line);
  Row row;
  LS_TRY(read_row_object(reader, scratch, row));
  LS_TRY(reader.finish());
  return row;
}

// ---------------------------------------------------------------------------
// Canonical writing
// ---------------------------------------------------------------------------

namespace {

// Whether any of the eight bytes is below 0x20, a double quote or a
// backslash (the bytes a canonical string escapes).
inline bool has_special(std::uint64_t w) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t high = 0x8080808080808080ULL;
  // Taking 0x20 from a byte below it sets the byte's high bit: 0x0a becomes 0xea and is flagged,
  // while 'a' (0x61) becomes 0x41 and is not. `& ~w` clears bytes that had the high bit already,
  // such as those of UTF-8 sequences.
  const std::uint64_t control = (w - ones * 0x20) & ~w & high;
  // The exclusive or turns a matching byte into zero, the one value that taking 1 from each byte
  // and masking with ~q flags. A borrow can also flag the byte above a real hit, so the result
  // tells whether the word has a special byte, but not which one.
  const std::uint64_t q = w ^ (ones * std::uint64_t{'"'});
  const std::uint64_t b = w ^ (ones * std::uint64_t{'\\'});
  return (control | ((q - ones) & ~q & high) | ((b - ones) & ~b & high)) != 0;
}

// The index of the first byte at or after i that needs an escape, or n.
inline std::size_t next_special(const char* p, std::size_t i, std::size_t n) noexcept {
  // Skips whole words while they hold nothing special and stops at the start of the first that
  // does, leaving the exact place to the byte loop. With n = 11 and a quote at 9, the first word
  // is passed, the second would not fit, and the byte loop runs from 8 to 9.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    // Copied because p + i need not be aligned for a 64-bit read. The byte order does not matter,
    // as only a yes or no is taken from the word.
    std::memcpy(&w, p + i, 8);
    if (has_special(w)) break;
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == '"' || c == '\\') return i;
  }
  return n;
}

}  // namespace

// Copies the stretches between escapes whole and changes only quotes, backslashes and bytes below
// 0x20; a slash, 0x7f and UTF-8 bytes pass through as they are. `text` must not point into `out`,
// which may move as it grows.
void write_canonical_string(std::string_view text, std::string& out) {
  constexpr char hex[] = "0123456789abcdef";
  const char* p = text.data();
  const std::size_t n = text.size();
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = next_special(p, 0, n); i < n; i = next_special(p, i, n)) {
    out.append(p + run, i - run);
    const auto c = static_cast<unsigned char>(p[i]);
    switch (c) {
      case '"': put(out, "\\\""); break;
      case '\\': put(out, "\\\\"); break;
      case 0x08: put(out, "\\b"); break;
      case 0x09: put(out, "\\t"); break;
      case 0x0a: put(out, "\\n"); break;
      case 0x0c: put(out, "\\f"); break;
      case 0x0d: put(out, "\\r"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
        out.append(esc, 6);
      }
    }
    // Steps over the escaped byte for both the next search and the next copy. For a"b the escape
    // is at 1, so run and i become 2 and the final append adds the b.
    run = ++i;
  }
  out.append(p + run, n - run);
  out.push_back('"');
}

namespace {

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
    // A larger k only makes the product larger, so no later scale could pass either.
    if (scaled >= kLimit) return false;
    const double m = std::nearbyint(scaled);
    // 187.25 fails at k = 0 and k = 1, where rounding loses part of it, and passes at k = 2 with m
    // = 18725. A product that rounds to 0 says nothing yet: 0.004 has to wait for k = 3.
    if (m == 0 || m / kPowers[k] != v) continue;
    auto mi = static_cast<std::uint64_t>(m);
    int kk = k;
    // Trailing zeros are not significant digits. 1500 passes at k = 0 and is cut to 15 with kk =
    // -2.
    while (mi % 10 == 0) {
      mi /= 10;
      --kk;
    }
    n = static_cast<int>(std::to_chars(digits, digits + sizeof digits, mi).ptr - digits);
    // The power of ten of the first digit: 18725 at k = 2 gives 5 - 1 - 2 = 2, for 1.8725e2, and
    // 15 with kk = -2 gives 3, for 1.5e3.
    e = n - 1 - kk;
    return true;
  }
  return false;
}

}  // namespace

// Reduces the value to n significant digits and the exponent e of the first one, then picks a
// layout from these two. Exponents from -5 to 15 are written plainly and others with an e. A plain
// whole number ends in .0, which keeps a float of 5 apart from the integer 5.
void write_canonical_float(double value, std::string& out) {
  if (!std::isfinite(value)) {
    put(out, "null");
    return;
  }
  if (value == 0) {
    // The two zeros compare equal, so only the sign bit can tell them apart, and the text keeps
    // the difference.
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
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
    // The sign is taken by hand because from_chars does not accept a plus. 1.2345e-07 leaves the
    // digits 12345, n = 5 and e = -7.
    const bool negative_exp = *p == '-';
    ++p;  // sign
    std::from_chars(p, end, e);
    if (negative_exp) e = -e;
  }
  // Both ways of finding the digits drop the sign, so it is written here, before any layout.
  if (std::signbit(value)) out.push_back('-');

  // Ample: a double needs at most 17 digits, and the longest layout, 0. with four zeros before
  // them, takes 23 characters.
  char buf[48];
  char* w = buf;
  // A whole number: e - n + 1 zeros fill the places up to the point, so 15 with e = 3 gets two and
  // becomes 1500.0.
  if (e >= -5 && e <= 15 && e >= n - 1) {
    std::memcpy(w, digits, static_cast<std::size_t>(n));
    w += n;
    for (int z = 0; z < e - n + 1; ++z) *w++ = '0';
    *w++ = '.';
    *w++ = '0';
  } else if (e >= 0 && e < n - 1 && e <= 15) {
    // The point falls among the digits: 18725 with e = 2 has three before it and becomes 187.25.
    std::memcpy(w, digits, static_cast<std::size_t>(e + 1));
    w += e + 1;
    *w++ = '.';
    std::memcpy(w, digits + e + 1, static_cast<std::size_t>(n - e - 1));
    w += n - e - 1;
  } else if (e >= -5 && e < 0) {
    *w++ = '0';
    *w++ = '.';
    // The value is below 1: 4 with e = -3 gets two zeros after the point and becomes 0.004.
    for (int z = 0; z < -e - 1; ++z) *w++ = '0';
    std::memcpy(w, digits, static_cast<std::size_t>(n));
    w += n;
  } else {
    *w++ = digits[0];
    // A single digit takes no point, so 1 with e = 16 becomes 1e+16.
    if (n > 1) {
      *w++ = '.';
      std::memcpy(w, digits + 1, static_cast<std::size_t>(n - 1));
      w += n - 1;
    }
    *w++ = 'e';
    *w++ = e < 0 ? '-' : '+';
    // The exponent is written without padding: 1e-7, where the scientific spelling read above has
    // 1e-07.
    w = std::to_chars(w, buf + sizeof buf, e < 0 ? -e : e).ptr;
  }
  out.append(buf, static_cast<std::size_t>(w - buf));
}

namespace {

// A 64-bit integer takes at most 20 characters with its sign, so to_chars cannot run out of room
// here.
template <class Int>
void append_int(Int v, std::string& out) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, static_cast<std::size_t>(end - buf));
}

// Declared ahead because it and write_object call each other, one level deeper for each nested
// value.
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
  // is_sorted lets equal neighbours pass, so repeated keys need the second check. Only an object
  // that passes both can be written straight through.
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
    // Sorts indexes, so the object itself stays untouched. The sort has to be stable: equal keys
    // then keep their order in the object, and the last of a group is the last one given.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return object[a].first < object[b].first; });
    bool first = true;
    for (std::size_t i = 0; i < order.size(); ++i) {
      // Drops every member that has the same key as the one after it. For b=1, a=2, b=3 the order
      // is 1, 0, 2; the entry for index 0 is skipped, leaving {"a":2,"b":3}.
      if (i + 1 < order.size() && object[order[i]].first == object[order[i + 1]].first) continue;
      emit(object[order[i]].first, object[order[i]].second, first);
      first = false;
    }
  }
  out.push_back('}');
}

// Picks the form by the type the value holds, so integers never go through the float writer and
// gain no .0. The last branch takes the one type left, an object.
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

void append_digest(const Digest& d, std::string& out) {
  out.push_back('"');
  d.append_to(out);
  out.push_back('"');
}

}  // namespace

void write_canonical(const json::Value& value, std::string& out) { write_value(value, out); }

// Appends the row to `out` without clearing it. The keys are spelled out in byte order, so a new
// field has to go in its sorted place: otherwise a line in canonical form would no longer equal
// this text, and the shortcut in digest_as_written would miss it.
void append_canonical_bytes(const Row& row, std::string& out) {
  // An estimate to avoid repeated growth; escapes or long names that go past it only cost another
  // allocation.
  out.reserve(out.size() + 320 + row.label.size() + row.author.name.size() + 16 * row.scope.size() +
              80 * row.touched.size());
  put(out, "{\"author\":{\"id\":");
  if (row.author.id)
    write_canonical_string(*row.author.id, out);
  else
    put(out, "null");
  put(out, ",\"name\":");
  write_canonical_string(row.author.name, out);
  put(out, "},\"camera\":{\"x\":");
  // Widening is exact, so the digits are those that tell the double apart: a float read from 0.1
  // is written as 0.10000000149011612.
  write_canonical_float(static_cast<double>(row.camera.x), out);
  put(out, ",\"y\":");
  write_canonical_float(static_cast<double>(row.camera.y), out);
  put(out, ",\"zoom\":");
  write_canonical_float(static_cast<double>(row.camera.zoom), out);
  put(out, "},\"hash\":");
  append_digest(row.hash, out);
  put(out, ",\"kind\":");
  // Only these two carry a number and need the object form; the others become a bare string, even
  // when they were read from the form with null.
  if (const auto* undo = row.kind.get_if<RowKind::Undo>()) {
    put(out, "{\"undo\":{\"of\":");
    append_int(undo->of, out);
    put(out, "}}");
  } else if (const auto* redo = row.kind.get_if<RowKind::Redo>()) {
    put(out, "{\"redo\":{\"of\":");
    append_int(redo->of, out);
    put(out, "}}");
  } else {
    out.push_back('"');
    out += row.kind.name();
    out.push_back('"');
  }
  put(out, ",\"label\":");
  write_canonical_string(row.label, out);
  put(out, ",\"parent\":");
  append_digest(row.parent, out);
  put(out, ",\"rev\":");
  append_int(row.rev, out);
  put(out, ",\"scope\":[");
  for (std::size_t i = 0; i < row.scope.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('"');
    row.scope[i].append_to(out);
    out.push_back('"');
  }
  out.push_back(']');
  // Left out when empty, as touched is below. A line that spells out an empty list thus differs
  // from this text, and its digest is taken from the line's own content.
  if (!row.scope_names.empty()) {
    put(out, ",\"scope_names\":[");
    for (std::size_t i = 0; i < row.scope_names.size(); ++i) {
      if (i) out.push_back(',');
      write_canonical_string(row.scope_names[i], out);
    }
    out.push_back(']');
  }
  if (!row.touched.empty()) {
    put(out, ",\"touched\":[");
    for (std::size_t i = 0; i < row.touched.size(); ++i) {
      if (i) out.push_back(',');
      // Reference texts hold only letters, digits, '-' and one space.
      out.push_back('"');
      row.touched[i].append_to(out);
      out.push_back('"');
    }
    out.push_back(']');
  }
  if (row.truncated) put(out, ",\"truncated\":true");
  put(out, ",\"wall_time\":");
  append_int(row.wall_time, out);
  out.push_back('}');
}

std::string canonical_bytes(const Row& row) {
  std::string out;
  out.reserve(384);
  append_canonical_bytes(row, out);
  return out;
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
  // Holds offsets rather than pointers, because both strings may move as they grow while an object
  // is still being read.
  struct Member {
    std::size_t key_at, key_len;      // raw key bytes in keys
    std::size_t value_at, value_len;  // canonical value bytes in the output
  };
  // Working space, reused from line to line.
  struct Buffers {
    std::string scratch;
    // Works with `members` as a stack: an inner object puts its entries on top of those of the
    // object around it and cuts back to its own base when it is done.
    std::string keys;
    std::vector<Member> members;
  };

  Canonicaliser(std::string_view text, Buffers& buffers)
      : reader_(text), scratch_(buffers.scratch), keys_(buffers.keys), members_(buffers.members) {
    // A run that failed leaves its entries behind, so both are emptied at the start; their memory
    // stays for reuse.
    keys_.clear();
    members_.clear();
  }

  // Appends to `out`, and on an error leaves there what was written so far, which the caller has
  // to drop.
  json::Status run(std::string& out) {
    LS_TRY(value(out));
    return reader_.finish();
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
        // Each number keeps the kind the reader gave it, so an integer is not turned into a float
        // on the way.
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

  // Writes the values in reading order, sorts the member records, lays out the finished object
  // behind the raw values and then removes those. For {"b":1,"a":2} the output first holds 12,
  // then 12{"a":2,"b":1}, and erasing the first two bytes leaves the object.
  json::Status object(std::string& out) {
    LS_TRY(reader_.begin_object());
    const std::size_t base = members_.size();
    const std::size_t keys_base = keys_.size();
    const std::size_t start = out.size();
    for (;;) {
      auto key = reader_.key(scratch_);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      Member m{keys_.size(), (*key)->size(), 0, 0};
      // The key has to be copied before its value is read, as value() uses the same scratch
      // buffer.
      keys_.append(**key);
      m.value_at = out.size();
      LS_TRY(value(out));
      // Measured after the value is complete: a nested object has removed its own raw bytes by
      // now, so the length covers its final text alone.
      m.value_len = out.size() - m.value_at;
      members_.push_back(m);
    }
    // Taken only after the loop, since adding members may move the vector. With no members it
    // equals the end, neither loop below runs, and the result is {}.
    const auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
    const auto key_of = [this](const Member& m) { return std::string_view(keys_).substr(m.key_at, m.key_len); };
    // Objects are small: a stable insertion sort needs no buffer.
    for (auto it = first + (first != members_.end()); it < members_.end(); ++it) {
      const Member m = *it;
      const auto k = key_of(m);
      auto hole = it;
      // Strictly less, so equal keys stay in reading order; the layout below depends on that to
      // keep the last one.
      for (; hole != first && k < key_of(*(hole - 1)); --hole) *hole = *(hole - 1);
      *hole = m;
    }
    // Lay out the sorted members after the raw values, then move them down.
    const std::size_t laid = out.size();
    out.push_back('{');
    bool first_member = true;
    for (auto it = first; it != members_.end(); ++it) {
      if (it + 1 != members_.end() && key_of(*it) == key_of(*(it + 1))) continue;  // last one wins
      if (!first_member) out.push_back(',');
      first_member = false;
      write_canonical_string(key_of(*it), out);
      out.push_back(':');
      // Copies from an earlier part of the same string by offset, which still holds if the string
      // has to grow.
      out.append(out, it->value_at, it->value_len);
    }
    out.push_back('}');
    // Takes out the raw values, which moves the finished object to `start`, where the caller
    // expects this value to begin.
    out.erase(start, laid - start);
    // Cuts both stacks back to where this object began, so that the surrounding object's members
    // are on top again.
    members_.resize(base);
    keys_.resize(keys_base);
    return {};
  }

  json::Reader reader_;
  std::string& scratch_;
  std::string& keys_;
  std::vector<Member>& members_;
};

}  // namespace

// Expects `row` to have been read from `line`. The buffers belong to the thread and are kept
// between calls, so a run over many lines seldom allocates.
Digest digest_as_written(const Row& row, std::string_view line) {
  thread_local std::string canonical;
  canonical.clear();
  append_canonical_bytes(row, canonical);
  // A line equal to the row's canonical text needs no second parse.
  if (canonical == line) return Digest::of(line);
  canonical.clear();
  thread_local Canonicaliser::Buffers buffers;
  // Works from the line and not the row, which has lost unknown fields and narrowed the camera to
  // floats: an x of 0.1 is hashed as 0.1 here, not as 0.10000000149011612.
  Canonicaliser canon(line, buffers);
  if (!canon.run(canonical)) {
    // Not reached for a line that was read as a row; the generic reader
    // decides what it would have said.
    auto value = json::parse(line);
    // Drops what the failed run had already appended.
    canonical.clear();
    // Text that does not parse is hashed byte for byte, so there is a digest in this case too.
    if (value) write_canonical(*value, canonical);
    else canonical.assign(line);
  }
  return Digest::of(canonical);
}

}  // namespace loomstave_store
