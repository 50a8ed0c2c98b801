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

// --- strings ---

char* put_string_literal(char* w, std::string_view text) noexcept {
  const char* s = text.data();
  const std::size_t n = text.size();
  *w++ = '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = find_stop<Stop::Escaped>(s, 0, n); i < n; i = find_stop<Stop::Escaped>(s, i, n)) {
    std::memcpy(w, s + run, i - run);
    w += i - run;
    const auto c = static_cast<unsigned char>(s[i]);
    *w++ = '\\';
    switch (c) {
      case '"': *w++ = '"'; break;
      case '\\': *w++ = '\\'; break;
      case 0x08: *w++ = 'b'; break;
      case 0x09: *w++ = 't'; break;
      case 0x0a: *w++ = 'n'; break;
      case 0x0c: *w++ = 'f'; break;
      case 0x0d: *w++ = 'r'; break;
      default:
        *w++ = 'u';
        *w++ = '0';
        *w++ = '0';
        *w++ = kHexDigits[c >> 4];
        *w++ = kHexDigits[c & 0xf];
    }
    run = ++i;
  }
  std::memcpy(w, s + run, n - run);
  w += n - run;
  *w++ = '"';
  return w;
}

void append_string_literal(std::string& out, std::string_view text) {
  const std::size_t at = out.size();
  out.resize(at + string_literal_room(text.size()));
  char* end = put_string_literal(out.data() + at, text);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

// --- hexadecimal digits ---

// --- numbers ---

bool detail::library_double(const char* s, std::size_t start, std::size_t end, const NumberText& t,
                            double& out) noexcept {
  const char* const b = s + start;
  const char* const e = s + end;
#ifdef LOOMSTAVE_JSON_STRTOD
  (void)t;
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
    // An overflow fails; an underflow (a magnitude below 1) gives a zero of
    // the text's sign.
    if (decimal_scale(s, t) > 0) return false;
    out = t.negative ? -0.0 : 0.0;
    return true;
  }
  out = v;
  return !std::isinf(v);
#endif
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
    const double scaled = v * detail::kExact10[k];
    if (scaled >= kLimit) return false;
    const double m = std::nearbyint(scaled);
    if (m == 0 || m / detail::kExact10[k] != v) continue;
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
