// Artwork assets: {"svg": ...} or {"png": ...} and their payloads.
#include "doc/hash.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <utility>

namespace loomstave_doc {

namespace json = loomstave_json;

// Payloads are compared by content, so two assets read separately from the same input are equal
// even though each owns its own buffer.
bool operator==(const Asset& a, const Asset& b) noexcept {
  if (a.format != b.format) return false;
  // One shared buffer, or two null pointers, is settled here without looking at the contents.
  if (a.bytes == b.bytes) return true;
  // After the pointer test at most one side can be null. This line guards the dereferences below
  // and makes a missing payload differ from an empty one.
  if (!a.bytes || !b.bytes) return false;
  return *a.bytes == *b.bytes;
}

namespace {

constexpr std::string_view kUnknownAsset = "`svg` or `png`";
constexpr std::string_view kPngExpected = "a byte string, base64 text, or a sequence of bytes";
constexpr std::string_view kSvgExpected = "a byte string, source text, or a sequence of bytes";

// The match is exact and case-sensitive, so "SVG" gives nullopt. Both uses in read_asset turn that
// into the unknown variant error.
std::optional<Asset::Format> asset_format(std::string_view name) {
  if (name == "svg") return Asset::Format::Svg;
  if (name == "png") return Asset::Format::Png;
  return std::nullopt;
}

json::Error unknown_asset(const json::Reader& reader, std::string_view name) {
  return reader.error_on_value(fmt::format("unknown variant `{}`, expected {}", name, kUnknownAsset));
}

// An array of integers 0..255, one per byte.
json::Result<Bytes> read_byte_array(json::Reader& reader) {
  if (auto s = reader.begin_array(); !s) return std::unexpected(std::move(s.error()));
  Bytes out;
  for (;;) {
    auto more = reader.element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return out;
    // The number is read as 64 bits and narrowed only after the range check, so 256 is reported
    // with its value instead of wrapping to 0.
    auto v = reader.u64("u8");
    if (!v) return std::unexpected(std::move(v.error()));
    if (*v > 0xff)
      return std::unexpected(reader.error_on_value(fmt::format("invalid value: integer `{}`, expected u8", *v)));
    out.push_back(static_cast<std::uint8_t>(*v));
  }
}

// Strings and arrays are accepted for both formats. The format decides only how a string is read
// and which expectation an error names; an array is raw bytes either way, never base64.
json::Result<Bytes> read_payload(json::Reader& reader, std::string& scratch, Asset::Format format) {
  auto type = reader.peek();
  if (!type) return std::unexpected(std::move(type.error()));
  const auto expected = format == Asset::Format::Png ? kPngExpected : kSvgExpected;
  switch (*type) {
    case json::Type::String: {
      auto text = reader.string(scratch, expected);
      if (!text) return std::unexpected(std::move(text.error()));
      // SVG text becomes the payload byte for byte, while PNG text must decode. The string "AAAA"
      // is thus four bytes for svg but three zero bytes for png.
      if (format == Asset::Format::Svg) return Bytes(text->begin(), text->end());
      auto decoded = base64_decode(*text);
      if (!decoded) return std::unexpected(reader.error_on_value(std::move(decoded.error())));
      return std::move(*decoded);
    }
    case json::Type::Array: return read_byte_array(reader);
    default: return std::unexpected(reader.invalid_type(expected));
  }
}

}  // namespace

// Accepts an object with exactly one entry. Its key must come first because the format it names
// decides how read_payload treats a string.
json::Result<Asset> read_asset(json::Reader& reader, std::string& scratch) {
  auto type = reader.peek();
  if (!type) return std::unexpected(std::move(type.error()));
  // A bare string fails in every case, but the message differs: "gif" is an unknown variant, while
  // "png" is a known one that lacks its payload.
  if (*type == json::Type::String) {
    auto name = reader.string(scratch);
    if (!name) return std::unexpected(std::move(name.error()));
    if (!asset_format(*name)) return std::unexpected(unknown_asset(reader, *name));
    return std::unexpected(reader.error_on_value("invalid type: unit variant, expected newtype variant"));
  }
  if (*type != json::Type::Object) return std::unexpected(reader.error_at_next("expected value"));

  if (auto s = reader.begin_object(); !s) return std::unexpected(std::move(s.error()));
  auto key = reader.key(scratch);
  if (!key) return std::unexpected(std::move(key.error()));
  // No first key means the object was empty.
  if (!*key) return std::unexpected(reader.error_here("invalid length 0, expected map containing 1 entry"));
  // The key is reduced to an enum value here, before scratch is handed on for the payload, so
  // nothing later depends on the key's text.
  const auto format = asset_format(**key);
  if (!format) return std::unexpected(unknown_asset(reader, **key));

  auto payload = read_payload(reader, scratch, *format);
  if (!payload) return std::unexpected(std::move(payload.error()));

  // This call is needed even for good input, since it finds the end of the object. A second key
  // fails whatever its name, even a repeated one, and its value is not read.
  auto next = reader.key(scratch);
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next) return std::unexpected(reader.error_on_value("invalid length 2, expected map containing 1 entry"));
  return Asset{*format, std::make_shared<const Bytes>(std::move(*payload))};
}

}  // namespace loomstave_doc
