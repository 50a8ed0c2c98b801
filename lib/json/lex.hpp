// Lexing primitives: the byte-level rules of JSON text, written once and used
// by every reader and writer of the project (the pull reader, the manifest's
// canonical-line scanner and canonical writer, the store's UTF-8 checks and
// the document model's hash text).
//
// White space, the scans for the bytes a string reader or the canonical form
// must look at (sixteen bytes a step with SSE2), UTF-8 decoding and
// validation, hexadecimal digits both ways, the escapes of a string and the
// text of a number. Nothing here allocates except append_utf8, and nothing
// reports errors in words: callers word them, with their own positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace loomstave_json::lex {

// --- white space ---

// Space, tab, line feed and carriage return: JSON's white space.
[[nodiscard]] constexpr bool is_ws(unsigned char c) noexcept {
  constexpr std::uint64_t kWs = (std::uint64_t{1} << ' ') | (std::uint64_t{1} << '\n') |
                                (std::uint64_t{1} << '\t') | (std::uint64_t{1} << '\r');
  return c <= ' ' && ((kWs >> c) & 1u) != 0;
}

// The first index at or after p that is not white space (n at the end).
[[nodiscard]] inline std::size_t skip_ws(const char* s, std::size_t p, std::size_t n) noexcept {
  while (p < n && is_ws(static_cast<unsigned char>(s[p]))) ++p;
  return p;
}

// --- the bytes a scan stops at ---

enum class Stop : std::uint8_t {
  // '"', '\\', control bytes (below 0x20) and every byte from 0x80 up: where
  // a reader of a string has something to decide.
  StringSpecial,
  // '"', '\\' and control bytes: the bytes the canonical form escapes (UTF-8
  // is written as it stands).
  Escaped,
  // Every byte from 0x80 up: where plain ASCII ends.
  NonAscii,
};

template <Stop S>
[[nodiscard]] constexpr bool stops_at(unsigned char c) noexcept {
  if constexpr (S == Stop::NonAscii) {
    return c >= 0x80;
  } else if constexpr (S == Stop::Escaped) {
    return c < 0x20 || c == '"' || c == '\\';
  } else {
    return c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  }
}

// Bit k set when s[k] stops a scan of kind S; s[0..16) must be readable.
template <Stop S>
[[nodiscard]] inline unsigned stop_mask16(const char* s) noexcept {
#ifdef __SSE2__
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  if constexpr (S == Stop::NonAscii) {
    return static_cast<unsigned>(_mm_movemask_epi8(v));
  } else {
    const __m128i quote_or_backslash =
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    __m128i low;
    if constexpr (S == Stop::Escaped) {
      // Unsigned v <= 0x1f exactly when min(v, 0x1f) == v.
      low = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
    } else {
      // Signed compare: bytes from 0x80 up are negative, so one compare
      // finds control bytes and non-ASCII bytes alike.
      low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    }
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(quote_or_backslash, low)));
  }
#else
  unsigned mask = 0;
  for (unsigned k = 0; k < 16; ++k)
    if (stops_at<S>(static_cast<unsigned char>(s[k]))) mask |= 1u << k;
  return mask;
#endif
}

// The first index at or after p whose byte stops a scan of kind S; n when
// there is none. Runs without such bytes are passed sixteen at a time.
template <Stop S>
[[nodiscard]] inline std::size_t find_stop(const char* s, std::size_t p, std::size_t n) noexcept {
  while (p + 16 <= n) {
    const unsigned mask = stop_mask16<S>(s + p);
    if (mask != 0) return p + static_cast<std::size_t>(__builtin_ctz(mask));
    p += 16;
  }
  while (p < n && !stops_at<S>(static_cast<unsigned char>(s[p]))) ++p;
  return p;
}

// --- UTF-8 ---

// One step of decoding at a byte from 0x80 up.
struct Utf8 {
  enum class Kind : std::uint8_t {
    Valid,       // a well-formed sequence of `length` bytes (2 to 4)
    Invalid,     // `length` bytes (1 to 3) are the maximal invalid subpart;
                 // the byte at `bad` (0 for the lead, else `length`) breaks it
    Incomplete,  // the text ends after `length` bytes of a sequence that could
                 // still have been valid
  };
  Kind kind = Kind::Invalid;
  std::uint8_t length = 1;
  std::uint8_t bad = 0;
  std::uint32_t code_point = 0;  // Valid only
};

// Decodes the sequence at s[0] (at least 0x80); `left` >= 1 bytes are
// readable. Overlong forms, surrogates and code points above U+10FFFF are
// invalid (the second byte's range depends on the lead).
[[nodiscard]] inline Utf8 decode_utf8(const char* s, std::size_t left) noexcept {
  const auto c0 = static_cast<unsigned char>(s[0]);
  Utf8 u;
  std::uint8_t need;
  unsigned char lo = 0x80;
  unsigned char hi = 0xbf;
  if (c0 < 0xc2 || c0 > 0xf4) return u;  // a continuation byte, an overlong lead or beyond U+10FFFF
  if (c0 < 0xe0) {
    need = 2;
    u.code_point = c0 & 0x1fu;
  } else if (c0 < 0xf0) {
    need = 3;
    u.code_point = c0 & 0x0fu;
    if (c0 == 0xe0) lo = 0xa0;  // overlong
    if (c0 == 0xed) hi = 0x9f;  // surrogates
  } else {
    need = 4;
    u.code_point = c0 & 0x07u;
    if (c0 == 0xf0) lo = 0x90;  // overlong
    if (c0 == 0xf4) hi = 0x8f;  // beyond U+10FFFF
  }
  for (std::uint8_t k = 1; k < need; ++k) {
    if (k >= left) {
      u.kind = Utf8::Kind::Incomplete;
      u.length = k;
      return u;
    }
    const auto c = static_cast<unsigned char>(s[k]);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xbf)) {
      u.length = k;
      u.bad = k;
      return u;
    }
    u.code_point = (u.code_point << 6) | (c & 0x3fu);
  }
  u.kind = Utf8::Kind::Valid;
  u.length = need;
  return u;
}

// Appends the UTF-8 bytes of a Unicode scalar value.
void append_utf8(std::string& out, std::uint32_t code_point);

// Where a text stops being valid UTF-8: the index of the first step that is
// not Valid, and that step; Valid with index == size when the text is valid.
struct Utf8Failure {
  std::size_t index;
  Utf8 step;
};
[[nodiscard]] Utf8Failure first_utf8_failure(std::string_view bytes, std::size_t from = 0) noexcept;

// --- hexadecimal digits ---

inline constexpr char kHexDigits[] = "0123456789abcdef";

enum class HexCase : std::uint8_t { Lower, Either };

// The value of a hexadecimal digit of the given case, or -1.
template <HexCase C = HexCase::Either>
[[nodiscard]] constexpr int hex_value(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (C == HexCase::Either && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the 2·n digits at s into n bytes. Returns the index of the first
// byte that is not a digit of the case asked (the bytes from there on are
// unspecified), or 2·n when all are.
[[nodiscard]] std::size_t decode_hex(const char* s, std::size_t n, std::uint8_t* out, HexCase digits) noexcept;

// Writes the 2·n lowercase digits of n bytes at out; returns the end.
inline char* encode_hex(const std::uint8_t* bytes, std::size_t n, char* out) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    *out++ = kHexDigits[bytes[i] >> 4];
    *out++ = kHexDigits[bytes[i] & 0xf];
  }
  return out;
}

// --- strings ---

// The byte a two-character escape (a backslash and `c`) stands for, or '\0'
// when `c` starts no such escape (\u escapes included).
[[nodiscard]] constexpr char short_escape(char c) noexcept {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return '\0';
  }
}

// --- numbers ---

// The parts of a number's text, as scan_number finds them: [-] int [. frac]
// [(e|E) [+|-] exp]. Offsets index the scanned text.
struct NumberText {
  bool negative = false;
  bool is_float = false;  // a fraction or an exponent was written
  bool fits = true;       // the integer digits' value fits 64 bits (then it is in `magnitude`)
  std::size_t int_begin = 0;
  std::size_t int_len = 0;
  std::size_t frac_begin = 0;
  std::size_t frac_len = 0;
  long exp = 0;  // the exponent; its magnitude capped at kExpCap
  std::uint64_t magnitude = 0;
  static constexpr long kExpCap = 1'000'000;
};

// The outcome of scan_number: Number with the end of the number in `at`, or
// where the text stops being one: Invalid at the offending byte, Eof at the
// end of the text (the number is cut short).
struct NumberEnd {
  enum class Kind : std::uint8_t { Number, Invalid, Eof } kind;
  std::size_t at;
};

// Scans the number that starts at s[p] (p < n): JSON's grammar exactly, so a
// leading zero followed by a digit is Invalid at that digit.
[[nodiscard]] inline NumberEnd scan_number(const char* s, std::size_t p, std::size_t n, NumberText& t) noexcept {
  const auto digit = [s](std::size_t i) noexcept {
    return static_cast<unsigned>(static_cast<unsigned char>(s[i])) - unsigned{'0'};
  };
  t.negative = s[p] == '-';
  if (t.negative && ++p >= n) return {NumberEnd::Kind::Eof, n};
  t.int_begin = p;
  if (digit(p) > 9) return {NumberEnd::Kind::Invalid, p};
  std::uint64_t u = 0;
  if (s[p] == '0') {
    ++p;
    if (p < n && digit(p) <= 9) return {NumberEnd::Kind::Invalid, p};
  } else {
    // Nineteen digits always fit 64 bits; the value of a longer run is
    // worked out again below (it may still fit with twenty).
    for (; p < n; ++p) {
      const unsigned d = digit(p);
      if (d > 9) break;
      u = u * 10 + d;
    }
  }
  t.int_len = p - t.int_begin;
  t.fits = t.int_len <= 19;
  if (!t.fits && t.int_len == 20) {
    u = 0;
    bool overflow = false;
    for (std::size_t k = t.int_begin; k < p; ++k)
      overflow |= __builtin_mul_overflow(u, 10u, &u) | __builtin_add_overflow(u, digit(k), &u);
    t.fits = !overflow;
  }
  t.magnitude = u;
  t.is_float = false;
  t.frac_begin = p;
  t.frac_len = 0;
  t.exp = 0;
  if (p < n && s[p] == '.') {
    t.is_float = true;
    t.frac_begin = ++p;
    if (p >= n) return {NumberEnd::Kind::Eof, n};
    if (digit(p) > 9) return {NumberEnd::Kind::Invalid, p};
    while (p < n && digit(p) <= 9) ++p;
    t.frac_len = p - t.frac_begin;
  }
  if (p < n && (s[p] | 0x20) == 'e') {
    t.is_float = true;
    ++p;
    bool exp_negative = false;
    if (p < n && (s[p] == '+' || s[p] == '-')) exp_negative = s[p++] == '-';
    if (p >= n) return {NumberEnd::Kind::Eof, n};
    if (digit(p) > 9) return {NumberEnd::Kind::Invalid, p};
    long e = 0;
    for (; p < n && digit(p) <= 9; ++p)
      if (e < NumberText::kExpCap) e = e * 10 + static_cast<long>(digit(p));
    t.exp = exp_negative ? -e : e;
  }
  return {NumberEnd::Kind::Number, p};
}

// The decimal magnitude of a scanned number: the count of digits before the
// point (for a whole part other than 0) plus the exponent, less the zeros that
// open the fraction of a zero whole part. A number of magnitude m lies in
// [10^(m-1), 10^m); a double holds any whose magnitude is within ±300 (unless
// the exponent was capped).
[[nodiscard]] inline long decimal_scale(const char* s, const NumberText& t) noexcept {
  long scale = t.exp;
  if (s[t.int_begin] != '0') {
    scale += static_cast<long>(t.int_len);
  } else {
    std::size_t k = t.frac_begin;
    while (k < t.frac_begin + t.frac_len && s[k] == '0') ++k;
    scale -= static_cast<long>(k - t.frac_begin);
  }
  return scale;
}

// The double nearest the scanned number whose text is [s + start, s + end):
// false when it lies beyond the range of a double; a value too small for one
// becomes a zero of its sign.
[[nodiscard]] bool to_double(const char* s, std::size_t start, std::size_t end, const NumberText& t,
                             double& out) noexcept;

// The shortest decimal digits d1..dn (d1 not zero, no trailing zeros) and the
// exponent e with |value| = d1.d2..dn × 10^e that read back as `value`, the
// one nearest the value among equally short ones. `value` is finite and not
// zero.
struct ShortestDigits {
  char digits[24];
  int count;
  int exponent;
};
[[nodiscard]] ShortestDigits shortest_digits(double value) noexcept;

}  // namespace loomstave_json::lex
