#include "picture/svg_text.hpp"

#include <glib.h>

#include <charconv>
#include <cmath>
#include <cstddef>

namespace loomstave_picture {

void append_number(std::string& out, double v) {
  if (std::isnan(v)) v = 0.0;
  if (v > kMaxCoordinate) v = kMaxCoordinate;
  if (v < -kMaxCoordinate) v = -kMaxCoordinate;
  // The whole text in a buffer, then one append: numbers are most of a
  // picture's bytes.
  char buf[32];
  // Whole pixels are the common case (grid values at a whole scale).
  if (v == static_cast<double>(static_cast<long long>(v))) {
    const auto end = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v) + 0);
    out.append(buf, static_cast<std::size_t>(end.ptr - buf));
    return;
  }
  // Hundredths as an integer, rounded half away from zero: exact within the
  // clamp (10^17 < 2^63).
  const double scaled = v * 100.0;
  long long hundredths = static_cast<long long>(scaled >= 0 ? scaled + 0.5 : scaled - 0.5);
  char* at = buf;
  if (hundredths < 0) {
    *at++ = '-';
    hundredths = -hundredths;
  }
  at = std::to_chars(at, buf + sizeof buf - 4, hundredths / 100).ptr;
  const auto frac = static_cast<int>(hundredths % 100);
  if (frac != 0) {
    *at++ = '.';
    *at++ = static_cast<char>('0' + frac / 10);
    if (frac % 10 != 0) *at++ = static_cast<char>('0' + frac % 10);
  }
  out.append(buf, static_cast<std::size_t>(at - buf));
}

void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
  // glib's incremental encoder writes into our buffer; the sizes are its own
  // documented bounds (a step needs len / 3 * 4 + 4 bytes, the close 5).
  const std::size_t at = out.size();
  out.resize(at + (bytes.size() / 3 + 1) * 4 + 4 + 5);
  gint state = 0;
  gint save = 0;
  char* dst = out.data() + at;
  gsize written = g_base64_encode_step(bytes.data(), bytes.size(), FALSE, dst, &state, &save);
  written += g_base64_encode_close(FALSE, dst + written, &state, &save);
  out.resize(at + written);
}

}  // namespace loomstave_picture
