// The text form of a hash: 64 hexadecimal digits, and hashes read from JSON.
#include "doc/hash.hpp"

#include <fmt/format.h>

#include <utility>

namespace loomstave_doc {

namespace json = loomstave_json;

std::string BadHash::display() const {
  if (const auto* w = std::get_if<WrongLength>(&reason))
    return fmt::format("expected 64 hex bytes, received {}", w->length);
  const auto byte = std::get<InvalidChar>(reason).byte;
  if (byte >= 0x80) return fmt::format("invalid hex character: 0x{:x}", byte);
  const char c = static_cast<char>(byte);
  return "invalid hex character: " + json::quoted(std::string_view(&c, 1), '\'');
}

namespace {

// 0-15 for a hexadecimal digit, 0xff otherwise.
constexpr std::array<std::uint8_t, 256> kHexValue = [] {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = 0xff;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'A' + 10);
  return t;
}();

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

std::expected<HashBytes, BadHash> parse_hex32(std::string_view text) noexcept {
  if (text.size() != 64) return std::unexpected(BadHash{BadHash::WrongLength{text.size()}});
  HashBytes out;
  for (std::size_t i = 0; i < 32; ++i) {
    const auto hi_byte = static_cast<std::uint8_t>(text[2 * i]);
    const auto lo_byte = static_cast<std::uint8_t>(text[2 * i + 1]);
    const auto hi = kHexValue[hi_byte];
    if (hi == 0xff) return std::unexpected(BadHash{BadHash::InvalidChar{hi_byte}});
    const auto lo = kHexValue[lo_byte];
    if (lo == 0xff) return std::unexpected(BadHash{BadHash::InvalidChar{lo_byte}});
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

void append_hex32(const HashBytes& bytes, std::string& out) {
  const auto at = out.size();
  out.resize(at + 64);
  char* p = out.data() + at;
  for (auto b : bytes) {
    *p++ = kHexDigits[b >> 4];
    *p++ = kHexDigits[b & 0xf];
  }
}

json::Result<HashBytes> read_hash_bytes(json::Reader& reader, std::string& scratch) {
  auto text = reader.string(scratch);
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = parse_hex32(*text);
  if (!parsed) return std::unexpected(reader.error_on_value(parsed.error().display()));
  return *parsed;
}

json::Result<HashBytes> hash_bytes_from_key(const json::Reader& reader, std::string_view key) {
  auto parsed = parse_hex32(key);
  if (!parsed) return std::unexpected(reader.error_on_value(parsed.error().display()));
  return *parsed;
}

}  // namespace loomstave_doc
