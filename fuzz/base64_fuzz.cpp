// The strict base64 decoder of PNG payloads on any text, against a decoder
// written here from the rules (standard alphabet, whole groups of four,
// canonical padding, zero unused bits, nothing else), and the input's own
// bytes encoded here and decoded back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "doc/hash.hpp"
#include "parts.hpp"

namespace {

using loomstave_doc::Bytes;

using loomstave_fuzz::check;

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(char c) {
  const auto at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

std::string encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8 | data[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  if (size - i == 1) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (size - i == 2) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// The bytes a canonical text stands for, or nothing.
std::optional<Bytes> strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  for (std::size_t g = 0; g < text.size(); g += 4) {
    const bool last = g + 4 == text.size();
    int v[4];
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[g + static_cast<std::size_t>(k)];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pads;
        continue;
      }
      if (pads > 0) return std::nullopt;  // a symbol after padding
      v[k] = value_of(c);
      if (v[k] < 0) return std::nullopt;
    }
    const std::uint32_t bits = static_cast<std::uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    if (pads == 2 && (bits & 0xffff) != 0) return std::nullopt;
    if (pads == 1 && (bits & 0xff) != 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(bits >> 16));
    if (pads < 2) out.push_back(static_cast<std::uint8_t>(bits >> 8));
    if (pads < 1) out.push_back(static_cast<std::uint8_t>(bits));
  }
  return out;
}

// "Invalid symbol {byte}, offset {offset}." and "Invalid last symbol ..."
// name a byte that is at that offset.
void check_message(std::string_view text, const std::string& message) {
  if (message == "Invalid padding" || message == "Invalid input length: " + std::to_string(text.size())) return;
  unsigned byte = 0;
  std::size_t offset = 0;
  int used = 0;
  if (std::sscanf(message.c_str(), "Invalid symbol %u, offset %zu.%n", &byte, &offset, &used) == 2 ||
      std::sscanf(message.c_str(), "Invalid last symbol %u, offset %zu.%n", &byte, &offset, &used) == 2) {
    check(static_cast<std::size_t>(used) == message.size());
    check(offset < text.size() && static_cast<unsigned char>(text[offset]) == byte);
    return;
  }
  check(false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = loomstave_fuzz::as_text(data, size);
  auto decoded = loomstave_doc::base64_decode(text);
  const auto expected = strict(text);
  check(decoded.has_value() == expected.has_value());
  if (decoded) {
    check(*decoded == *expected);
    check(encode(decoded->data(), decoded->size()) == text);
  } else {
    check_message(text, decoded.error());
  }

  const std::string encoded = encode(data, size);
  auto back = loomstave_doc::base64_decode(encoded);
  check(back.has_value() && *back == Bytes(data, data + size));
  return 0;
}
