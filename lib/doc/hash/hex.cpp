// The text form of a hash: 64 hexadecimal digits, and hashes read from JSON.
#include "doc/hash.hpp"

#include <fmt/format.h>

#include <utility>

#include "json/lex.hpp"

namespace loomstave_doc {

namespace json = loomstave_json;

std::string BadHash::display() const {
  if (const auto* w = std::get_if<WrongLength>(&reason))
    return fmt::format("expected 64 hex bytes, received {}", w->length);
  // std::get relies on InvalidChar being held once WrongLength is ruled out.
  const auto byte = std::get<InvalidChar>(reason).byte;
  // A byte from 0x80 up is not a character by itself, so it is shown as a number, such as 0xc3,
  // and not quoted.
  if (byte >= 0x80) return fmt::format("invalid hex character: 0x{:x}", byte);
  const char c = static_cast<char>(byte);
  return "invalid hex character: " + json::quoted(std::string_view(&c, 1), '\'');
}

std::expected<HashBytes, BadHash> parse_hex32(std::string_view text) noexcept {
  // The length must be checked first, because decode_hex is given the count of output bytes and
  // not the length of the text.
  if (text.size() != 64) return std::unexpected(BadHash{BadHash::WrongLength{text.size()}});
  HashBytes out;
  const std::size_t bad = json::lex::decode_hex(text.data(), out.size(), out.data(), json::lex::HexCase::Either);
  // An index inside the text is the position of the offending character; any other result means
  // that all 64 digits were decoded.
  if (bad < text.size()) return std::unexpected(BadHash{BadHash::InvalidChar{static_cast<std::uint8_t>(text[bad])}});
  return out;
}

void append_hex32(const HashBytes& bytes, std::string& out) {
  const auto at = out.size();
  // Growing the string may move its buffer, so the write position is kept as an offset and the
  // pointer is taken only after the resize.
  out.resize(at + 64);
  json::lex::encode_hex(bytes.data(), bytes.size(), out.data() + at);
}

json::Result<HashBytes> read_hash_bytes(json::Reader& reader, std::string& scratch) {
  auto text = reader.string(scratch);
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = parse_hex32(*text);
  if (!parsed) return std::unexpected(reader.error_on_value(parsed.error().display()));
  return *parsed;
}

// The key has already been read, so the reader serves only to build the error.
json::Result<HashBytes> hash_bytes_from_key(const json::Reader& reader, std::string_view key) {
  auto parsed = parse_hex32(key);
  if (!parsed) return std::unexpected(reader.error_on_value(parsed.error().display()));
  return *parsed;
}

}  // namespace loomstave_doc
