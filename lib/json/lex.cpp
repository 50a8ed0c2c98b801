#include "json/lex.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

// libc++ before 17 has no floating-point from_chars; the fuzz build uses it.
#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 170000
#define LOOMSTAVE_JSON_STRTOD 1
#endif

namespace loomstave_json::lex {

// --- UTF-8 ---

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

Utf8Failure first_utf8_failure(std::string_view bytes, std::size_t from) noexcept {
  const char* s = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = from;
  for (;;) {
    i = find_stop<Stop::NonAscii>(s, i, n);
    if (i >= n) return {n, Utf8{Utf8::Kind::Valid, 0, 0, 0}};
    // Latin text is mostly two-byte sequences: those skip the general step.
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead >= 0xC2 && lead <= 0xDF && i + 1 < n && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
      i += 2;
      continue;
    }
    const Utf8 step = decode_utf8(s + i, n - i);
    if (step.kind != Utf8::Kind::Valid) return {i, step};
    i += step.length;
  }
}

// --- hexadecimal digits ---

std::size_t decode_hex(const char* s, std::size_t n, std::uint8_t* out, HexCase digits) noexcept {
  std::size_t i = 0;  // bytes done
#ifdef __SSE2__
  // Sixteen digits a step: classify (bytes from 0x80 up are negative, so
  // they fail both ranges), take the nibbles, then join each pair. A block
  // with a bad digit is left to the byte loop, which finds it.
  const __m128i below_0 = _mm_set1_epi8('0' - 1);
  const __m128i above_9 = _mm_set1_epi8('9' + 1);
  const __m128i below_a = _mm_set1_epi8('a' - 1);
  const __m128i above_f = _mm_set1_epi8('f' + 1);
  const __m128i fold = _mm_set1_epi8(digits == HexCase::Either ? 0x20 : 0);
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i ten_below_a = _mm_set1_epi8('a' - 10);
  const __m128i low_bytes = _mm_set1_epi16(0x00ff);
  for (; i + 8 <= n; i += 8) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * i));
    const __m128i folded = _mm_or_si128(c, fold);
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(c, below_0), _mm_cmplt_epi8(c, above_9));
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(folded, below_a), _mm_cmplt_epi8(folded, above_f));
    if (_mm_movemask_epi8(_mm_or_si128(digit, letter)) != 0xffff) break;
    const __m128i nibbles = _mm_or_si128(_mm_and_si128(digit, _mm_sub_epi8(c, zero)),
                                         _mm_and_si128(letter, _mm_sub_epi8(folded, ten_below_a)));
    // Each 16-bit lane holds the high nibble in its low byte.
    const __m128i pairs =
        _mm_or_si128(_mm_slli_epi16(_mm_and_si128(nibbles, low_bytes), 4), _mm_srli_epi16(nibbles, 8));
    const __m128i packed = _mm_packus_epi16(pairs, pairs);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), packed);
  }
#endif
  for (; i < n; ++i) {
    const auto hi_byte = static_cast<unsigned char>(s[2 * i]);
    const auto lo_byte = static_cast<unsigned char>(s[2 * i + 1]);
    const int hi = digits == HexCase::Lower ? hex_value<HexCase::Lower>(hi_byte) : hex_value(hi_byte);
    if (hi < 0) return 2 * i;
    const int lo = digits == HexCase::Lower ? hex_value<HexCase::Lower>(lo_byte) : hex_value(lo_byte);
    if (lo < 0) return 2 * i + 1;
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return 2 * n;
}

// --- numbers ---

namespace {

// Exact powers of ten as doubles.
constexpr double kExact10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                               1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The library's decimal-to-double conversion of [b, e); false when the value
// is beyond the range of a double. `scale` (see decimal_scale) tells an
// overflow from an underflow, which gives a zero of the text's sign.
bool library_double(const char* b, const char* e, long scale, double& out) noexcept {
#ifdef LOOMSTAVE_JSON_STRTOD
  (void)scale;
  char small[128];
  std::string big;
  const auto len = static_cast<std::size_t>(e - b);
  const char* z = nullptr;
  if (len < sizeof small) {
    std::memcpy(small, b, len);
    small[len] = '\0';
    z = small;
  } else {
    big.assign(b, len);
    z = big.c_str();
  }
  errno = 0;
  out = std::strtod(z, nullptr);
  return !std::isinf(out);
#else
  double v = 0;
  const auto r = std::from_chars(b, e, v);
  if (r.ec == std::errc::result_out_of_range) {
    if (scale > 0) return false;
    out = *b == '-' ? -0.0 : 0.0;
    return true;
  }
  out = v;
  return !std::isinf(v);
#endif
}

}  // namespace

bool to_double(const char* s, std::size_t start, std::size_t end, const NumberText& t, double& out) noexcept {
  if (t.int_len + t.frac_len <= 15) {
    // At most 15 digits are exact in a double, as are the powers of ten up to
    // 10^22: one correctly rounded operation gives the nearest double.
    std::uint64_t m = 0;
    for (std::size_t k = t.int_begin; k < t.int_begin + t.int_len; ++k) m = m * 10 + static_cast<unsigned>(s[k] - '0');
    for (std::size_t k = t.frac_begin; k < t.frac_begin + t.frac_len; ++k)
      m = m * 10 + static_cast<unsigned>(s[k] - '0');
    const long scale = t.exp - static_cast<long>(t.frac_len);
    if (scale >= -22 && scale <= 22) {
      const double d = static_cast<double>(m);
      out = scale >= 0 ? d * kExact10[scale] : d / kExact10[-scale];
      if (t.negative) out = -out;
      return true;
    }
  }
  return library_double(s + start, s + end, decimal_scale(s, t), out);
}

namespace {

// The shortest digits of a double that is m / 10^k for a small integer m and
// k <= 8 (camera positions such as 187.25, zooms such as 1.5): these are found
// exactly without the general algorithm. For m below 2^40 the product
// v * 10^k is within 2^-12 of the exact one, so rounding it finds the only
// integer that can read back as v at that scale, and the first scale that
// reads back has the fewest digits. False for every other value.
bool short_decimal(double value, ShortestDigits& out) noexcept {
  constexpr double kLimit = 1099511627776.0;  // 2^40
  const double v = std::fabs(value);
  for (int k = 0; k <= 8; ++k) {
    const double scaled = v * kExact10[k];
    if (scaled >= kLimit) return false;
    const double m = std::nearbyint(scaled);
    if (m == 0 || m / kExact10[k] != v) continue;
    auto mi = static_cast<std::uint64_t>(m);
    int kk = k;
    while (mi % 10 == 0) {
      mi /= 10;
      --kk;
    }
    out.count = static_cast<int>(std::to_chars(out.digits, out.digits + sizeof out.digits, mi).ptr - out.digits);
    out.exponent = out.count - 1 - kk;
    return true;
  }
  return false;
}

}  // namespace

ShortestDigits shortest_digits(double value) noexcept {
  ShortestDigits out{};
  if (short_decimal(value, out)) return out;
  // The library's shortest round trip, read back from its scientific
  // spelling "[-]d[.ddd]e±XX".
  char sci[40];
  const char* const end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* p = sci;
  if (*p == '-') ++p;
  out.count = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') out.digits[out.count++] = *p;
  while (out.count > 1 && out.digits[out.count - 1] == '0') --out.count;
  ++p;  // 'e'
  const bool negative_exp = *p == '-';
  ++p;  // the sign, always written
  std::from_chars(p, end, out.exponent);
  if (negative_exp) out.exponent = -out.exponent;
  return out;
}

}  // namespace loomstave_json::lex
