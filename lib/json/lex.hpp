// Lexing primitives: the byte-level rules of JSON text, written once and used
// by every reader and writer of the project (the pull reader, the manifest's
// canonical-line scanner and canonical writer, the store's UTF-8 checks and
// the document model's hash text).
//
// White space, the scans for the bytes a string reader or the canonical form
// must look at (sixteen bytes a step with SSE2), UTF-8 decoding and
// validation, hexadecimal digits both ways, the escapes of a string and the
// text of a number. Nothing here allocates except append_utf8 and
// append_string_literal, and nothing
// reports errors in words: callers word them, with their own positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace loomstave_json::lex {

// --- white space ---

// Space, tab, line feed and carriage return: JSON's white space.
[[nodiscard]] constexpr bool is_ws(unsigned char c) noexcept {
  constexpr std::uint64_t kWs =
      (std::uint64_t{1} << ' ') | (std::uint64_t{1} << '\n') | (std::uint64_t{1} << '\t') | (std::uint64_t{1} << '\r');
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

// --- short byte compares ---

// Whether the n bytes at a and b are equal, by at most four overlapping word
// loads up to 16 bytes (memcmp beyond). Where b and n are constants, as for
// the key names of a record, the compiler folds b's words into immediates;
// GCC leaves memcmp of such lengths a library call.
[[nodiscard]] inline __attribute__((always_inline)) bool same_bytes(const char* a, const char* b,
                                                                    std::size_t n) noexcept {
  const auto word = [](const char* at, auto width) noexcept {
    decltype(width) w;
    std::memcpy(&w, at, sizeof w);
    return w;
  };
  if (n > 16) return std::memcmp(a, b, n) == 0;
  if (n >= 8) {
    return word(a, std::uint64_t{}) == word(b, std::uint64_t{}) &&
           word(a + n - 8, std::uint64_t{}) == word(b + n - 8, std::uint64_t{});
  }
  if (n >= 4) {
    return word(a, std::uint32_t{}) == word(b, std::uint32_t{}) &&
           word(a + n - 4, std::uint32_t{}) == word(b + n - 4, std::uint32_t{});
  }
  if (n >= 2) {
    return word(a, std::uint16_t{}) == word(b, std::uint16_t{}) &&
           word(a + n - 2, std::uint16_t{}) == word(b + n - 2, std::uint16_t{});
  }
  return n == 0 || a[0] == b[0];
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
[[nodiscard]] inline std::size_t decode_hex(const char* s, std::size_t n, std::uint8_t* out, HexCase digits) noexcept {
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
  // The nibbles of sixteen digits joined into eight bytes, in the low half;
  // false when one of them is not a digit.
  const auto pairs = [&](const char* at, __m128i& joined) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i folded = _mm_or_si128(c, fold);
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(c, below_0), _mm_cmplt_epi8(c, above_9));
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(folded, below_a), _mm_cmplt_epi8(folded, above_f));
    if (_mm_movemask_epi8(_mm_or_si128(digit, letter)) != 0xffff) return false;
    const __m128i nibbles = _mm_or_si128(_mm_and_si128(digit, _mm_sub_epi8(c, zero)),
                                         _mm_and_si128(letter, _mm_sub_epi8(folded, ten_below_a)));
    // Each 16-bit lane holds the high nibble in its low byte.
    joined = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(nibbles, low_bytes), 4), _mm_srli_epi16(nibbles, 8));
    return true;
  };
  __m128i first;
  __m128i second;
  for (; i + 16 <= n; i += 16) {
    if (!pairs(s + 2 * i, first) || !pairs(s + 2 * i + 16, second)) break;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(first, second));
  }
  if (i + 8 <= n && pairs(s + 2 * i, first)) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(first, first));
    i += 8;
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

// The room a string literal of `size` bytes of text may need: the quotes and
// six bytes a byte (\u001f).
[[nodiscard]] constexpr std::size_t string_literal_room(std::size_t size) noexcept { return 2 + 6 * size; }

// Writes `text` as a JSON string literal at w, which has room for
// string_literal_room(text.size()) bytes, and returns the end. The quote, the
// backslash and the control bytes are escaped (\" \\ \b \t \n \f \r, else
// \u00XX); every other byte is written as it stands, so UTF-8 text stays
// UTF-8 and the literal is valid JSON exactly when the text is valid UTF-8.
char* put_string_literal(char* w, std::string_view text) noexcept;
// The same literal appended to `out`.
void append_string_literal(std::string& out, std::string_view text);

// --- numbers ---

// The parts of a number's text, as scan_number finds them: [-] int [. frac]
// [(e|E) [+|-] exp]. Offsets index the scanned text.
struct NumberText {
  bool negative;
  bool is_float;  // a fraction or an exponent was written
  // The digits of the whole part and of the fraction, read as one integer
  // (for a number without fraction, its magnitude): exact when `fits`,
  // which holds for up to nineteen digits, and for twenty without overflow
  // when there is no fraction.
  bool fits;
  std::uint64_t mantissa;
  std::size_t int_begin;
  std::size_t int_len;
  std::size_t frac_begin;
  std::size_t frac_len;
  long exp;  // the exponent; its magnitude capped at kExpCap
  static constexpr long kExpCap = 1'000'000;
};

// The outcome of scan_number: Number with the end of the number in `at`, or
// where the text stops being one: Invalid at the offending byte, Eof at the
// end of the text (the number is cut short).
struct NumberEnd {
  enum class Kind : std::uint8_t { Number, Invalid, Eof } kind;
  std::size_t at;
};

// The end of the run of decimal digits from s[p] (n at the most), their value
// accumulated into `value` (which wraps beyond nineteen digits).
[[nodiscard]] inline std::size_t scan_digits(const char* s, std::size_t p, std::size_t n,
                                             std::uint64_t& value) noexcept {
  for (; p < n; ++p) {
    const unsigned d = static_cast<unsigned>(static_cast<unsigned char>(s[p])) - unsigned{'0'};
    if (d > 9) break;
    value = value * 10 + d;
  }
  return p;
}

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
  std::uint64_t u = 0;  // wraps beyond nineteen digits, see `fits`
  if (s[p] == '0') {
    ++p;
    if (p < n && digit(p) <= 9) return {NumberEnd::Kind::Invalid, p};
  } else {
    p = scan_digits(s, p, n, u);
  }
  t.int_len = p - t.int_begin;
  t.is_float = false;
  t.frac_begin = p;
  t.frac_len = 0;
  t.exp = 0;
  if (p < n && s[p] == '.') {
    t.is_float = true;
    t.frac_begin = ++p;
    if (p >= n) return {NumberEnd::Kind::Eof, n};
    if (digit(p) > 9) return {NumberEnd::Kind::Invalid, p};
    p = scan_digits(s, p, n, u);
    t.frac_len = p - t.frac_begin;
  }
  t.fits = t.int_len + t.frac_len <= 19;
  if (t.int_len == 20 && t.frac_len == 0) {
    // Twenty digits may still fit: worked out again with overflow checks.
    u = 0;
    bool overflow = false;
    for (std::size_t k = t.int_begin; k < p; ++k)
      overflow |= __builtin_mul_overflow(u, 10u, &u) | __builtin_add_overflow(u, digit(k), &u);
    t.fits = !overflow;
  }
  t.mantissa = u;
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

namespace detail {
// Exact powers of ten as doubles.
inline constexpr double kExact10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
[[nodiscard]] bool library_double(const char* s, std::size_t start, std::size_t end, const NumberText& t,
                                  double& out) noexcept;
}  // namespace detail

// The double nearest the scanned number whose text is [s + start, s + end):
// false when it lies beyond the range of a double; a value too small for one
// becomes a zero of its sign.
[[nodiscard]] inline bool to_double(const char* s, std::size_t start, std::size_t end, const NumberText& t,
                                    double& out) noexcept {
  if (t.int_len + t.frac_len <= 15) {
    // At most 15 digits are exact in a double, as are the powers of ten up to
    // 10^22: one correctly rounded operation gives the nearest double.
    const long scale = t.exp - static_cast<long>(t.frac_len);
    if (scale >= -22 && scale <= 22) {
      const auto m = static_cast<double>(t.mantissa);
      out = scale >= 0 ? m * detail::kExact10[scale] : m / detail::kExact10[-scale];
      if (t.negative) out = -out;
      return true;
    }
  }
  return detail::library_double(s, start, end, t, out);
}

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
