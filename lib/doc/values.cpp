/*
 * Turns the JSON spelling of an enumeration value into an index into its name table, and words the
 * errors for unknown names and repeated keys. Both spellings, the plain string and the one-key
 * object, end in the same linear lookup. The errors are placed on the reader's last value, so they
 * must be built before anything else is read.
 */
#include "doc/values.hpp"

#include <cstring>

#include <fmt/format.h>

namespace loomstave_doc {

using loomstave_json::Result;
using loomstave_json::Status;
using loomstave_json::Type;

// An empty table gives just "one of " with no names.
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

namespace detail {

loomstave_json::Error unknown_variant(ReadContext& cx, std::span<const std::string_view> names, std::string_view got) {
  return cx.reader.error_on_value(fmt::format("unknown variant `{}`, expected {}", got, expected_variants(names)));
}

}  // namespace detail

namespace {

Result<std::size_t> variant_index(ReadContext& cx, std::span<const std::string_view> names, std::string_view got) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (detail::same_text(names[i], got)) return i;
  return std::unexpected(detail::unknown_variant(cx, names, got));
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
  // offset() counts from 0 and the error position from 1, hence the + 1.
  if (*type != Type::Object) return std::unexpected(r.error_at(r.offset() + 1, "expected value"));

  // {"Name": null}: exactly one key, naming the value, holding null.
  if (auto s = r.begin_object(); !s) return std::unexpected(std::move(s.error()));
  auto key = r.key(cx.scratch);
  if (!key) return std::unexpected(std::move(key.error()));
  // No key means the object was empty, as in {}.
  if (!*key) return std::unexpected(r.error_here("expected value"));
  // Looked up before the null is read, while the key is still the last value and its view still
  // holds.
  auto index = variant_index(cx, names, **key);
  if (!index) return index;
  auto null = r.null_if_present();
  if (!null) return std::unexpected(std::move(null.error()));
  if (!*null) return std::unexpected(r.invalid_type("unit"));
  // Anything but the closing brace after the value is out of place.
  const std::string_view text = r.text();
  // Looks ahead without consuming: in {"West": null, "x": 1} this stops at the comma, which key()
  // would accept as a separator.
  std::size_t at = r.offset();
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  if (at < text.size() && text[at] != '}') return std::unexpected(r.error_at_next("expected value"));
  // Only a closing brace or the end of the text is left here, so key() either closes the object or
  // fails.
  auto end = r.key(cx.scratch);
  if (!end) return std::unexpected(std::move(end.error()));
  return index;
}

namespace detail {

[[gnu::cold]] Status duplicate_field(ReadContext& cx, std::string_view key) {
  return std::unexpected(cx.reader.error_on_value(fmt::format("duplicate field `{}`", key)));
}

}  // namespace detail

}  // namespace loomstave_doc
