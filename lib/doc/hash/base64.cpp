// Strict base64, as PNG payloads are written.
#include "doc/hash.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace loomstave_doc {

namespace {

// Real symbol values stop at 63, so this marker cannot be mistaken for one.
constexpr std::uint8_t kNotBase64 = 0xff;

// Indexed by the raw byte, with 'A' at 0 and '/' at 63. '=' is not in the alphabet and so carries
// the marker, which leaves padding to the decoder's position checks.
constexpr std::array<std::uint8_t, 256> kBase64Value = [] {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kNotBase64;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}();

std::string invalid_symbol(std::uint8_t byte, std::size_t offset) {
  return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
}

}  // namespace

// The checks run in a fixed order that decides which error is reported: bad symbols, then length,
// padding and leftover bits. Output is built only after all of them pass.
std::expected<Bytes, std::string> base64_decode(std::string_view text) {
  const std::size_t n = text.size();
  if (n == 0) return Bytes{};
  const auto* t = reinterpret_cast<const std::uint8_t*>(text.data());

  // Padding may only be the last one or two places of the final group of
  // four, as a run that ends the text.
  const std::size_t final_start = ((n - 1) / 4) * 4;
  // The scan stops at the final group: "QQ==" gives 2, "QUI=" gives 3 and "QUJD" gives 4.
  std::size_t pad_start = n;
  while (pad_start > final_start && t[pad_start - 1] == '=') --pad_start;
  // For "A===" this raises 1 to 2, so the '=' at offset 1 is reported. With a single character in
  // the final group the result exceeds n, which is why symbols_end takes the minimum.
  if (pad_start - final_start < 2) pad_start = final_start + 2;  // '=' before place 2 is a bad symbol

  for (std::size_t i = 0; i < n; ++i) {
    if (kBase64Value[t[i]] != kNotBase64) continue;
    if (t[i] == '=' && i >= pad_start) continue;
    return std::unexpected(invalid_symbol(t[i], i));
  }
  // Here every '=' lies in [pad_start, n), and everything before is a symbol.
  const std::size_t symbols_end = std::min(pad_start, n);
  const std::size_t final_symbols = symbols_end - final_start;
  // A lone symbol holds 6 bits, too few for a byte, as in "AAAAA".
  if (final_symbols == 1) return std::unexpected(fmt::format("Invalid input length: {}", n));
  // Padding is mandatory, so "QQ" and "QQ=" both end here.
  if (n % 4 != 0) return std::unexpected(std::string("Invalid padding"));

  const std::size_t pads = n - symbols_end;
  if (pads > 0) {
    const std::size_t last = symbols_end - 1;
    // With one pad the last symbol supplies 4 bits and its low 2 must be zero; with two it
    // supplies 2 and its low 4 must be zero. "QQ==" passes since Q is 16, but "QR==" fails since R
    // is 17.
    const std::uint8_t mask = pads == 1 ? 0x03 : 0x0f;
    if ((kBase64Value[t[last]] & mask) != 0)
      return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", t[last], last));
  }

  Bytes out;
  out.resize(n / 4 * 3 - pads);
  std::size_t o = 0;
  std::size_t i = 0;
  // Only groups made wholly of symbols are handled here. If there is padding, i stops at the start
  // of the padded group.
  for (; i + 4 <= symbols_end; i += 4) {
    const std::uint32_t v = (std::uint32_t{kBase64Value[t[i]]} << 18) | (std::uint32_t{kBase64Value[t[i + 1]]} << 12) |
                            (std::uint32_t{kBase64Value[t[i + 2]]} << 6) | std::uint32_t{kBase64Value[t[i + 3]]};
    out[o++] = static_cast<std::uint8_t>(v >> 16);
    out[o++] = static_cast<std::uint8_t>(v >> 8);
    out[o++] = static_cast<std::uint8_t>(v);
  }
  // For "QQ==", 16 << 18 | 16 << 12 is 0x410000, whose top byte gives the single output byte 0x41.
  if (pads > 0) {
    std::uint32_t v = (std::uint32_t{kBase64Value[t[i]]} << 18) | (std::uint32_t{kBase64Value[t[i + 1]]} << 12);
    if (pads == 1) v |= std::uint32_t{kBase64Value[t[i + 2]]} << 6;
    out[o++] = static_cast<std::uint8_t>(v >> 16);
    if (pads == 1) out[o++] = static_cast<std::uint8_t>(v >> 8);
  }
  return out;
}

}  // namespace loomstave_doc
