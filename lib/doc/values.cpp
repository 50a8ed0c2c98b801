/*
 * Turns the next JSON value at the shared reader into a plain field value: an integer, a boolean,
 * a string, an optional number or one of the named enumerations. The read_value overloads are what
 * record reading reaches through each field's member type. Enumerations try a direct string read
 * first and leave other forms to read_variant, which maps a name to its table index. Text views
 * may live in the one scratch string of the context, so they are used up before the next read.
 * Errors travel back as values, and the output is assigned only after a successful read.
 */
#include "doc/values.hpp"

#include <cstring>

#include <fmt/format.h>

namespace loomstave_doc {

using loomstave_json::Result;
using loomstave_json::Status;
using loomstave_json::Type;

std::string expected_variants(std::span<const std::string_view> names) {
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

namespace {

// "unknown variant `{got}`, expected {names}" at the closing quote of the name.
[[gnu::cold]] loomstave_json::Error unknown_variant(ReadContext& cx, std::span<const std::string_view> names,
                                                    std::string_view got) {
  // The position comes from the value read last, so nothing may be read between the name and this
  // call.
  return cx.reader.error_on_value(fmt::format("unknown variant `{}`, expected {}", got, expected_variants(names)));
}

Result<std::size_t> variant_index(ReadContext& cx, std::span<const std::string_view> names, std::string_view got) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (detail::same_text(names[i], got)) return i;
  return std::unexpected(unknown_variant(cx, names, got));
}

// The index of a Role's name: "Accent" and one digit 0 to 8; 9 when none.
std::size_t role_index(std::string_view s) noexcept {
  if (s.size() != 7 || std::memcmp(s.data(), "Accent", 6) != 0) return ROLE_NAMES.size();
  // The unsigned cast folds both range checks into one: '/' becomes 255 and fails, while '9'
  // becomes 9, which equals the table size and so also means no match.
  const auto digit = static_cast<unsigned char>(s[6] - '0');
  return digit < ROLE_NAMES.size() ? digit : ROLE_NAMES.size();
}

// Both branches return Names.size() for an unknown name, the value read_enum tests for.
template <class E, const auto& Names>
std::size_t name_index(std::string_view s) noexcept {
  if constexpr (std::is_same_v<E, Role>) {
    return role_index(s);
  } else {
    return detail::index_of<Names>(s);
  }
}

// A value written as its name, straight from the reader's next string; any
// other form goes through read_variant.
template <class E, const auto& Names>
Status read_enum(ReadContext& cx, E& out) {
  auto& r = cx.reader;
  // White space before the quote hides it from next_byte; such a string takes the slower route
  // below with the same result.
  if (detail::next_byte(r) == '"') {
    auto s = r.string(cx.scratch);
    if (!s) return std::unexpected(std::move(s.error()));
    const std::size_t i = name_index<E, Names>(*s);
    if (i == Names.size()) return std::unexpected(unknown_variant(cx, Names, *s));
    // The cast relies on the name table following the enum's declaration order: "InOut" is at
    // index 1, which is PinDir::InOut.
    out = static_cast<E>(i);
    return {};
  }
  auto i = read_variant(cx, Names);
  if (!i) return std::unexpected(std::move(i.error()));
  out = static_cast<E>(*i);
  return {};
}

}  // namespace

Result<std::size_t> read_variant(ReadContext& cx, std::span<const std::string_view> names) {
  auto& r = cx.reader;
  auto type = r.peek();
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type == Type::String) {
    auto s = r.string(cx.scratch);
    if (!s) return std::unexpected(std::move(s.error()));
    return variant_index(cx, names, *s);
  }
  if (*type != Type::Object) return std::unexpected(r.error_at(r.offset() + 1, "expected value"));

  // {"Name": null}: exactly one key, naming the value, holding null.
  if (auto s = r.begin_object(); !s) return std::unexpected(std::move(s.error()));
  auto key = r.key(cx.scratch);
  if (!key) return std::unexpected(std::move(key.error()));
  // An empty object has no key to name a value.
  if (!*key) return std::unexpected(r.error_here("expected value"));
  // Resolve the name to an index now, since the key may be a view into the scratch that the later
  // key() call reuses.
  auto index = variant_index(cx, names, **key);
  if (!index) return index;
  auto null = r.null_if_present();
  if (!null) return std::unexpected(std::move(null.error()));
  if (!*null) return std::unexpected(r.invalid_type("unit"));
  // Anything but the closing brace after the value is out of place.
  const std::string_view text = r.text();
  // Look ahead without moving the reader, because key() would accept a comma and a second member.
  // At the end of the text the check is passed over and key() reports the failure.
  std::size_t at = r.offset();
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  if (at < text.size() && text[at] != '}') return std::unexpected(r.error_at_next("expected value"));
  // This consumes the closing brace and so leaves the object; without it the enclosing record
  // would resume inside this one.
  auto end = r.key(cx.scratch);
  if (!end) return std::unexpected(std::move(end.error()));
  return index;
}

Status read_value(ReadContext& cx, std::int32_t& out) {
  auto v = cx.reader.i32();
  if (!v) return std::unexpected(std::move(v.error()));
  out = *v;
  return {};
}

Status read_value(ReadContext& cx, std::uint32_t& out) {
  auto v = cx.reader.u32();
  if (!v) return std::unexpected(std::move(v.error()));
  out = *v;
  return {};
}

Status read_value(ReadContext& cx, bool& out) {
  auto v = cx.reader.boolean();
  if (!v) return std::unexpected(std::move(v.error()));
  out = *v;
  return {};
}

Status read_value(ReadContext& cx, std::string& out) {
  auto v = cx.reader.string(cx.scratch);
  if (!v) return std::unexpected(std::move(v.error()));
  // Copy the characters, as the view does not outlive the next use of the scratch.
  out.assign(v->data(), v->size());
  return {};
}

Status read_value(ReadContext& cx, std::optional<std::uint32_t>& out) {
  auto null = cx.reader.null_if_present();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) {
    // An explicit null replaces whatever default the field held, whereas an absent field never
    // gets here.
    out.reset();
    return {};
  }
  auto v = cx.reader.u32();
  if (!v) return std::unexpected(std::move(v.error()));
  out = *v;
  return {};
}

Status read_value(ReadContext& cx, Role& out) { return read_enum<Role, ROLE_NAMES>(cx, out); }
Status read_value(ReadContext& cx, PinDir& out) { return read_enum<PinDir, PIN_DIR_NAMES>(cx, out); }
Status read_value(ReadContext& cx, PinSide& out) { return read_enum<PinSide, PIN_SIDE_NAMES>(cx, out); }
Status read_value(ReadContext& cx, LabelSide& out) { return read_enum<LabelSide, LABEL_SIDE_NAMES>(cx, out); }

namespace detail {

// Must run before the repeated key's value is read, while the key is still the reader's last
// value.
[[gnu::cold]] Status duplicate_field(ReadContext& cx, std::string_view key) {
  return std::unexpected(cx.reader.error_on_value(fmt::format("duplicate field `{}`", key)));
}

}  // namespace detail

}  // namespace loomstave_doc
