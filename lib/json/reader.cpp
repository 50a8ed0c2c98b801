#include "json/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "json/unicode_tables.hpp"

// libc++ before 17 has no floating-point from_chars; the fuzz build uses it.
#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 170000
#define LOOMSTAVE_JSON_STRTOD 1
#endif

namespace loomstave_json {

namespace {

constexpr bool is_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }

inline unsigned char byte_at(std::string_view s, std::size_t i) noexcept {
  return static_cast<unsigned char>(s[i]);
}

// First index at or after p holding '"', '\\', a control byte or a non-ASCII
// byte; n when there is none. Runs of plain ASCII are skipped 16 bytes at a
// time.
inline std::size_t find_special(const char* s, std::size_t p, std::size_t n) noexcept {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (p + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p));
    // Signed compare: bytes 0x80..0xFF are negative, so one compare catches
    // both control bytes and non-ASCII bytes.
    const __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                   _mm_cmplt_epi8(v, space));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(m));
    if (mask != 0) return p + static_cast<std::size_t>(__builtin_ctz(mask));
    p += 16;
  }
#endif
  while (p < n) {
    const auto c = static_cast<unsigned char>(s[p]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
    ++p;
  }
  return n;
}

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

int hex_value(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one UTF-8 sequence starting at p (s[p] >= 0x80). Returns its length,
// or 0 with `bad` set to the index of the first byte that makes it invalid (n
// when the text ends inside it).
std::size_t utf8_sequence(std::string_view s, std::size_t p, std::size_t& bad, std::uint32_t* cp = nullptr) noexcept {
  const std::size_t n = s.size();
  const unsigned char c0 = byte_at(s, p);
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  std::uint32_t value = 0;
  if (c0 < 0xC2) {
    bad = p;
    return 0;
  }
  if (c0 < 0xE0) {
    len = 2;
    value = c0 & 0x1Fu;
  } else if (c0 < 0xF0) {
    len = 3;
    value = c0 & 0x0Fu;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 < 0xF5) {
    len = 4;
    value = c0 & 0x07u;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    bad = p;
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (p + k >= n) {
      bad = n;
      return 0;
    }
    const unsigned char c = byte_at(s, p + k);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) {
      bad = p + k;
      return 0;
    }
    value = (value << 6) | (c & 0x3Fu);
  }
  if (cp != nullptr) *cp = value;
  return len;
}

// The double nearest the number text [b, e); false when it lies beyond the
// range of a double. `scale` is the text's decimal magnitude (positive when
// the value is at least 1), which tells overflow from underflow.
bool to_double(const char* b, const char* e, long scale, double& out) {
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

std::string with_point(std::string s) {
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace

bool whole_double(std::string_view text, double& out) {
#ifdef LOOMSTAVE_JSON_STRTOD
  const std::string z(text);
  char* stop = nullptr;
  errno = 0;
  out = std::strtod(z.c_str(), &stop);
  return !z.empty() && stop == z.c_str() + z.size() && errno != ERANGE && std::isfinite(out);
#else
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && ptr == text.data() + text.size() && std::isfinite(out);
#endif
}

// ---------------------------------------------------------------------------
// Texts

std::string Error::display() const { return fmt::format("{} at line {} column {}", message, line, column); }

std::string float_text(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  if (f == 0) return std::signbit(f) ? "-0.0" : "0.0";
  // Shortest round-trip digits, then laid out without an exponent.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  std::size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  std::string digits;
  const std::size_t epos = sci.find('e');
  for (std::size_t k = i; k < epos; ++k) {
    if (sci[k] != '.') digits.push_back(sci[k]);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exp = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  const auto n = static_cast<long>(digits.size());
  if (exp >= n - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exp - n + 1), '0');
    out += ".0";
  } else if (exp >= 0) {
    out.append(digits, 0, static_cast<std::size_t>(exp + 1));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(exp + 1));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
  return with_point(out);
}

std::string describe_float(double f) { return fmt::format("floating point `{}`", float_text(f)); }

std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned:
      return fmt::format("integer `{}`", n.u);
    case Number::Kind::Signed:
      return fmt::format("integer `{}`", n.i);
    case Number::Kind::Float:
      break;
  }
  return describe_float(n.f);
}

std::string describe_string(std::string_view s) { return "string " + quoted(s, '"'); }

std::string describe_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }

namespace unicode {
bool is_escaped(std::uint32_t cp) noexcept {
  const CodeRange* end = kEscaped + kEscapedCount;
  const CodeRange* it = std::upper_bound(kEscaped, end, cp, [](std::uint32_t v, const CodeRange& r) { return v < r.lo; });
  if (it == kEscaped) return false;
  --it;
  return cp <= it->hi;
}
}  // namespace unicode

std::string quoted(std::string_view s, char quote) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(quote);
  std::size_t p = 0;
  while (p < s.size()) {
    const unsigned char c = byte_at(s, p);
    std::uint32_t cp = c;
    std::size_t len = 1;
    if (c >= 0x80) {
      std::size_t bad = 0;
      len = utf8_sequence(s, p, bad, &cp);
      if (len == 0) {
        // An invalid sequence: its maximal valid prefix stands for one
        // replacement character.
        out += "\\u{fffd}";
        p = bad > p ? bad : p + 1;
        continue;
      }
    }
    switch (cp) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        if (cp == static_cast<unsigned char>(quote)) {
          out.push_back('\\');
          out.push_back(quote);
        } else if (unicode::is_escaped(cp)) {
          out += fmt::format("\\u{{{:x}}}", cp);
        } else {
          out.append(s.substr(p, len));
        }
    }
    p += len;
  }
  out.push_back(quote);
  return out;
}

// ---------------------------------------------------------------------------
// Reader: positions and errors

#define LOOMSTAVE_INLINE inline __attribute__((always_inline))

Reader::Reader(std::string_view text) noexcept : text_(text) {}

Error Reader::error_at(std::size_t consumed, std::string message) const {
  consumed = std::min(consumed, text_.size());
  const std::string_view seen = text_.substr(0, consumed);
  Error e;
  e.message = std::move(message);
  e.line = 1 + static_cast<std::size_t>(std::count(seen.begin(), seen.end(), '\n'));
  const std::size_t nl = seen.rfind('\n');
  e.column = nl == std::string_view::npos ? consumed : consumed - nl - 1;
  return e;
}

__attribute__((noinline, cold)) bool Reader::fail_at(std::size_t consumed, const char* message) {
  err_ = error_at(consumed, message);
  return false;
}

Error Reader::error_at_next(std::string message) {
  skip_ws();
  return error_at(pos_ + 1, std::move(message));
}

Error Reader::invalid_type_error(std::size_t start, const std::string& unexpected, std::string_view expected) const {
  return error_at(start + 1, fmt::format("invalid type: {}, expected {}", unexpected, expected));
}

Error Reader::invalid_value_error(const std::string& unexpected, std::string_view expected) const {
  return error_at(value_end_, fmt::format("invalid value: {}, expected {}", unexpected, expected));
}

__attribute__((noinline, cold)) std::unexpected<Error> Reader::integer_range_error(std::int64_t value,
                                                                                   std::string_view expected) const {
  return std::unexpected(invalid_value_error(fmt::format("integer `{}`", value), expected));
}

// ---------------------------------------------------------------------------
// Reader: lexing

__attribute__((noinline)) std::size_t Reader::ws_end_at(std::size_t p) const noexcept {
  return ws_end(text_.data(), p, text_.size());
}

LOOMSTAVE_INLINE bool Reader::open(bool object) {
  // pos_ is at the bracket.
  if (depth_ >= kMaxDepth) return fail_byte(pos_, "recursion limit exceeded");
  open_at(pos_, object ? kObjectFresh : kArrayFresh);
  return true;
}

bool Reader::scan_literal(std::string_view word) {
  // pos_ is at the first letter, which the caller has matched.
  const std::size_t start = pos_;
  const std::size_t n = text_.size();
  if (n - start >= word.size() && text_.compare(start, word.size(), word) == 0) {
    value_start_ = start;
    pos_ = value_end_ = start + word.size();
    return true;
  }
  for (std::size_t k = 1; k < word.size(); ++k) {
    const std::size_t p = start + k;
    if (p >= n) {
      pos_ = n;
      return fail_end("EOF while parsing a value");
    }
    if (text_[p] != word[k]) {
      pos_ = p + 1;
      return fail_byte(p, "expected ident");
    }
  }
  return true;  // not reached: the word matched
}

bool Reader::scan_hex4(std::size_t at, std::uint32_t& value) {
  const std::size_t n = text_.size();
  if (at + 4 > n) {
    pos_ = n;
    return fail_end("EOF while parsing a string");
  }
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int h = hex_value(byte_at(text_, at + k));
    if (h < 0) {
      pos_ = at + k + 1;
      return fail_byte(at + k, "invalid escape");
    }
    v = (v << 4) | static_cast<std::uint32_t>(h);
  }
  value = v;
  return true;
}

bool Reader::scan_escape(std::size_t& p, std::string* scratch) {
  // text_[p] is the backslash; on success p is moved past the escape.
  const std::size_t at = p;
  const std::size_t n = text_.size();
  if (at + 1 >= n) {
    pos_ = n;
    return fail_end("EOF while parsing a string");
  }
  if (const char out = short_escape(text_[at + 1]); out != '\0') {
    if (scratch != nullptr) scratch->push_back(out);
    p = at + 2;
    return true;
  }
  if (text_[at + 1] != 'u') {
    pos_ = at + 2;
    return fail_byte(at + 1, "invalid escape");
  }
  std::uint32_t cp = 0;
  if (!scan_hex4(at + 2, cp)) return false;
  std::size_t next = at + 6;
  if (cp >= 0xDC00 && cp <= 0xDFFF) {
    pos_ = at + 6;
    return fail_byte(at + 5, "lone leading surrogate in hex escape");
  }
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A leading surrogate must be followed by an escaped trailing one.
    for (std::size_t k = 0; k < 2; ++k) {
      const std::size_t q = at + 6 + k;
      if (q >= n) {
        pos_ = n;
        return fail_end("EOF while parsing a string");
      }
      if (text_[q] != (k == 0 ? '\\' : 'u')) {
        pos_ = q + 1;
        return fail_byte(q, "unexpected end of hex escape");
      }
    }
    std::uint32_t low = 0;
    if (!scan_hex4(at + 8, low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) {
      pos_ = at + 12;
      return fail_byte(at + 11, "lone leading surrogate in hex escape");
    }
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    next = at + 12;
  }
  if (scratch != nullptr) append_utf8(*scratch, cp);
  p = next;
  return true;
}

LOOMSTAVE_INLINE bool Reader::scan_string(std::string* scratch, std::string_view& out) {
  // The common case: plain ASCII up to the closing quote.
  const char* s = text_.data();
  const std::size_t start = pos_;
  const std::size_t p = find_special(s, start + 1, text_.size());
  if (p < text_.size() && s[p] == '"') {
    value_start_ = start;
    pos_ = value_end_ = p + 1;
    out = std::string_view(s + start + 1, p - start - 1);
    return true;
  }
  return scan_string_slow(p, scratch, out);
}

bool Reader::scan_string_slow(std::size_t p, std::string* scratch, std::string_view& out) {
  const char* s = text_.data();
  const std::size_t n = text_.size();
  const std::size_t start = pos_;  // the opening quote
  std::size_t run = start + 1;     // start of the bytes not yet copied to scratch
  bool escaped = false;
  for (;;) {
    if (p >= n) {
      pos_ = n;
      return fail_end("EOF while parsing a string");
    }
    const auto c = static_cast<unsigned char>(s[p]);
    if (c == '"') {
      value_start_ = start;
      pos_ = value_end_ = p + 1;
      if (!escaped) {
        out = std::string_view(s + start + 1, p - start - 1);
      } else if (scratch == nullptr) {
        out = std::string_view{};
      } else {
        scratch->append(s + run, p - run);
        out = std::string_view(*scratch);
      }
      return true;
    }
    if (c == '\\') {
      if (scratch != nullptr) {
        if (!escaped) scratch->clear();
        scratch->append(s + run, p - run);
      }
      escaped = true;
      if (!scan_escape(p, scratch)) return false;
      run = p;
    } else if (c < 0x20) {
      pos_ = p + 1;
      return fail_byte(p, "control character (\\u0000-\\u001F) found while parsing a string");
    } else {
      std::size_t bad = 0;
      const std::size_t len = utf8_sequence(text_, p, bad);
      if (len == 0) {
        if (bad >= n) {
          pos_ = n;
          return fail_end("EOF while parsing a string");
        }
        pos_ = bad + 1;
        return fail_byte(bad, "invalid unicode code point");
      }
      p += len;
    }
    p = find_special(s, p, n);
  }
}

bool Reader::scan_number(bool convert, Number& num) {
  const char* s = text_.data();
  const std::size_t n = text_.size();
  const std::size_t start = pos_;
  std::size_t p = start;
  const bool negative = s[p] == '-';
  auto eof = [&]() {
    pos_ = n;
    return fail_end("EOF while parsing a value");
  };
  auto invalid = [&](std::size_t at) {
    pos_ = at + 1;
    return fail_byte(at, "invalid number");
  };
  if (negative) {
    ++p;
    if (p >= n) return eof();
  }
  const std::size_t int_start = p;
  const auto first = static_cast<unsigned char>(s[p]);
  if (first == '0') {
    ++p;
    if (p < n && is_digit(static_cast<unsigned char>(s[p]))) return invalid(p);
  } else if (is_digit(first)) {
    ++p;
    while (p < n && is_digit(static_cast<unsigned char>(s[p]))) ++p;
  } else {
    return invalid(p);
  }
  const std::size_t int_end = p;
  bool is_float = false;
  long exp = 0;
  if (p < n && s[p] == '.') {
    is_float = true;
    ++p;
    if (p >= n) return eof();
    if (!is_digit(static_cast<unsigned char>(s[p]))) return invalid(p);
    while (p < n && is_digit(static_cast<unsigned char>(s[p]))) ++p;
  }
  if (p < n && (s[p] == 'e' || s[p] == 'E')) {
    is_float = true;
    ++p;
    bool exp_negative = false;
    if (p < n && (s[p] == '+' || s[p] == '-')) {
      exp_negative = s[p] == '-';
      ++p;
    }
    if (p >= n) return eof();
    if (!is_digit(static_cast<unsigned char>(s[p]))) return invalid(p);
    while (p < n && is_digit(static_cast<unsigned char>(s[p]))) {
      if (exp < 1'000'000) exp = exp * 10 + (s[p] - '0');
      ++p;
    }
    if (exp_negative) exp = -exp;
  }
  value_start_ = start;
  pos_ = value_end_ = p;

  const std::size_t digits = int_end - int_start;
  if (!convert && !is_float && digits < 300) {
    num.kind = Number::Kind::Unsigned;  // only the range matters when skipping
    return true;
  }
  if (!is_float && digits <= 20) {
    // Up to 19 digits always fit; a 20th may overflow.
    std::uint64_t u = 0;
    bool fits = true;
    for (std::size_t k = int_start; k < int_end; ++k) {
      const auto d = static_cast<std::uint64_t>(s[k] - '0');
      if (u > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        fits = false;
        break;
      }
      u = u * 10 + d;
    }
    if (fits && !negative) {
      num.kind = Number::Kind::Unsigned;
      num.u = u;
      return true;
    }
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (fits && u != 0 && u <= kMinMagnitude) {
      num.kind = Number::Kind::Signed;
      num.i = u == kMinMagnitude ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(u);
      return true;
    }
    // -0, and integers beyond the 64-bit ranges, are floats.
  }
  // Decimal magnitude: digits before the point (when not a lone zero) plus
  // the exponent, minus the zeros that lead a fraction of a zero integer part.
  long scale = exp;
  if (first != '0') {
    scale += static_cast<long>(digits);
  } else if (int_end < p && s[int_end] == '.') {
    std::size_t k = int_end + 1;
    while (k < p && s[k] == '0') ++k;
    scale -= static_cast<long>(k - int_end - 1);
  }
  num.kind = Number::Kind::Float;
  if (!convert && scale < 300 && scale > -300) return true;  // a double holds it
  if (!to_double(s + start, s + p, scale, num.f)) return fail_at(p, "number out of range");
  return true;
}

// ---------------------------------------------------------------------------
// Reader: structure

LOOMSTAVE_INLINE int Reader::next_key(std::string* scratch, std::string_view& out) {
  const std::size_t n = text_.size();
  skip_ws();
  if (pos_ >= n) {
    fail_end("EOF while parsing an object");
    return -1;
  }
  char c = text_[pos_];
  if (c == '}') {
    value_end_ = ++pos_;
    close();
    return 0;
  }
  if (top_started()) {
    if (c != ',') {
      fail_byte(pos_, "expected `,` or `}`");
      return -1;
    }
    ++pos_;
    skip_ws();
    if (pos_ >= n) {
      fail_end("EOF while parsing a value");
      return -1;
    }
    c = text_[pos_];
    if (c == '}') {
      fail_byte(pos_, "trailing comma");
      return -1;
    }
  }
  if (c != '"') {
    fail_byte(pos_, "key must be a string");
    return -1;
  }
  if (!scan_string(scratch, out)) return -1;
  skip_ws();
  if (pos_ >= n) {
    fail_end("EOF while parsing an object");
    return -1;
  }
  if (text_[pos_] != ':') {
    fail_byte(pos_, "expected `:`");
    return -1;
  }
  ++pos_;
  set_top_started();
  return 1;
}

LOOMSTAVE_INLINE int Reader::next_element() {
  const std::size_t n = text_.size();
  skip_ws();
  if (pos_ >= n) {
    fail_end("EOF while parsing a list");
    return -1;
  }
  const char c = text_[pos_];
  if (c == ']') {
    value_end_ = ++pos_;
    close();
    return 0;
  }
  if (top_started()) {
    if (c != ',') {
      fail_byte(pos_, "expected `,` or `]`");
      return -1;
    }
    ++pos_;
    skip_ws();
    if (pos_ >= n) {
      fail_end("EOF while parsing a value");
      return -1;
    }
    if (text_[pos_] == ']') {
      fail_byte(pos_, "trailing comma");
      return -1;
    }
  } else {
    set_top_started();
  }
  return 1;
}

__attribute__((noinline)) Result<std::optional<std::string_view>> Reader::key_slow(std::string& scratch) {
  // Spaced text, keys of 16 bytes or more and keys near the end of the text:
  // the steps of next_key for a plain key, without its error paths (and the
  // frame they need); anything else goes on to key_general.
  const char* s = text_.data();
  const std::size_t n = text_.size();
  if ((top_ | kStarted) == kObjectMore) {
    std::size_t p = ws_end(s, pos_, n);
    if (p < n) {
      char c = s[p];
      if (c == '}') {
        value_end_ = pos_ = p + 1;
        close();
        return std::optional<std::string_view>{};
      }
      if (top_ == kObjectMore) {
        if (c == ',') {
          p = ws_end(s, p + 1, n);
          c = p < n ? s[p] : '\0';
        } else {
          c = '\0';
        }
      }
      if (c == '"') {
        const std::size_t q = find_special(s, p + 1, n);
        if (q < n && s[q] == '"') {
          const std::size_t colon = ws_end(s, q + 1, n);
          if (colon < n && s[colon] == ':') {
            value_start_ = p;
            value_end_ = q + 1;
            pos_ = colon + 1;
            top_ = kObjectMore;
            return std::optional<std::string_view>(std::string_view(s + p + 1, q - p - 1));
          }
        }
      }
    }
  }
  return key_general(scratch);
}

__attribute__((noinline)) Result<std::optional<std::string_view>> Reader::key_general(std::string& scratch) {
  // Misuse (no object open, e.g. after an error) fails instead of reading
  // outside the container stack.
  if (depth_ == 0 || !top_is_object()) return std::unexpected(error_here("no open object"));
  std::string_view k;
  const int r = next_key(&scratch, k);
  if (r < 0) return take_error();
  if (r == 0) return std::optional<std::string_view>{};
  return std::optional<std::string_view>{k};
}

__attribute__((noinline)) Result<bool> Reader::element_slow() {
  if (depth_ == 0 || top_is_object()) return std::unexpected(error_here("no open array"));
  const int r = next_element();
  if (r < 0) return take_error();
  return r > 0;
}

__attribute__((noinline)) Status Reader::begin_object_slow(std::string_view expected) {
  skip_ws();
  if (pos_ < text_.size() && text_[pos_] == '{') {
    if (!open(true)) return take_error();
    return {};
  }
  return std::unexpected(invalid_type(expected));
}

__attribute__((noinline)) Status Reader::begin_array_slow(std::string_view expected) {
  skip_ws();
  if (pos_ < text_.size() && text_[pos_] == '[') {
    if (!open(false)) return take_error();
    return {};
  }
  return std::unexpected(invalid_type(expected));
}

__attribute__((noinline)) Result<Type> Reader::peek_slow() {
  skip_ws();
  if (pos_ >= text_.size()) {
    fail_end("EOF while parsing a value");
    return take_error();
  }
  switch (text_[pos_]) {
    case 'n': return Type::Null;
    case 't':
    case 'f': return Type::Bool;
    case '"': return Type::String;
    case '[': return Type::Array;
    case '{': return Type::Object;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return Type::Number;
    default:
      fail_byte(pos_, "expected value");
      return take_error();
  }
}

Error Reader::invalid_type(std::string_view expected) {
  auto t = peek();
  if (!t) return std::move(t.error());
  const std::size_t start = pos_;
  switch (*t) {
    case Type::Null:
      if (!scan_literal("null")) return std::move(err_);
      return invalid_type_error(start, "null", expected);
    case Type::Bool: {
      const bool b = text_[pos_] == 't';
      if (!scan_literal(b ? "true" : "false")) return std::move(err_);
      return invalid_type_error(start, describe_bool(b), expected);
    }
    case Type::Number: {
      Number num;
      if (!scan_number(true, num)) return std::move(err_);
      return invalid_type_error(start, describe(num), expected);
    }
    case Type::String: {
      std::string scratch;
      std::string_view s;
      if (!scan_string(&scratch, s)) return std::move(err_);
      return invalid_type_error(start, describe_string(s), expected);
    }
    case Type::Array:
      return invalid_type_error(start, "sequence", expected);
    case Type::Object:
      break;
  }
  return invalid_type_error(start, "map", expected);
}

__attribute__((noinline)) Result<bool> Reader::boolean_slow(std::string_view expected) {
  skip_ws();
  if (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c == 't' || c == 'f') {
      if (!scan_literal(c == 't' ? "true" : "false")) return take_error();
      return c == 't';
    }
  }
  return std::unexpected(invalid_type(expected));
}

__attribute__((noinline)) Result<Number> Reader::number_slow(std::string_view expected) {
  skip_ws();
  if (pos_ < text_.size()) {
    const auto c = byte_at(text_, pos_);
    if (c == '-' || is_digit(c)) {
      Number num;
      if (!scan_number(true, num)) return take_error();
      return num;
    }
  }
  return std::unexpected(invalid_type(expected));
}

__attribute__((noinline)) Result<std::uint64_t> Reader::u64_slow(std::string_view expected) {
  auto n = number(expected);
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::Unsigned: return n->u;
    case Number::Kind::Signed: return std::unexpected(invalid_value_error(describe(*n), expected));
    case Number::Kind::Float: break;
  }
  return std::unexpected(invalid_type_error(value_start_, describe(*n), expected));
}

__attribute__((noinline)) Result<std::uint32_t> Reader::u32_slow(std::string_view expected) {
  auto n = u64(expected);
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(invalid_value_error(fmt::format("integer `{}`", *n), expected));
  }
  return static_cast<std::uint32_t>(*n);
}

__attribute__((noinline)) Result<std::int64_t> Reader::i64_slow(std::string_view expected) {
  auto n = number(expected);
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::Signed: return n->i;
    case Number::Kind::Unsigned:
      if (n->u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(invalid_value_error(describe(*n), expected));
      }
      return static_cast<std::int64_t>(n->u);
    case Number::Kind::Float: break;
  }
  return std::unexpected(invalid_type_error(value_start_, describe(*n), expected));
}

__attribute__((noinline)) Result<std::int32_t> Reader::i32_slow(std::string_view expected) {
  auto n = i64(expected);
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(invalid_value_error(fmt::format("integer `{}`", *n), expected));
  }
  return static_cast<std::int32_t>(*n);
}

__attribute__((noinline)) Result<double> Reader::f64_slow(std::string_view expected) {
  auto n = number(expected);
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::Unsigned: return static_cast<double>(n->u);
    case Number::Kind::Signed: return static_cast<double>(n->i);
    case Number::Kind::Float: break;
  }
  return n->f;
}

__attribute__((noinline)) Result<std::string_view> Reader::string_slow(std::string& scratch,
                                                                      std::string_view expected) {
  skip_ws();
  if (pos_ < text_.size() && text_[pos_] == '"') {
    std::string_view out;
    if (!scan_string(&scratch, out)) return take_error();
    return out;
  }
  return std::unexpected(invalid_type(expected));
}

__attribute__((noinline)) Result<bool> Reader::null_if_present_slow() {
  skip_ws();
  if (pos_ >= text_.size()) {
    fail_end("EOF while parsing a value");
    return take_error();
  }
  if (text_[pos_] != 'n') return false;
  if (!scan_literal("null")) return take_error();
  return true;
}

Status Reader::skip() {
  const std::size_t base = depth_;
  const std::size_t n = text_.size();
  std::string_view ignored;
  Number num;
  for (;;) {
    // One value.
    skip_ws();
    if (pos_ >= n) {
      fail_end("EOF while parsing a value");
      return take_error();
    }
    const auto c = byte_at(text_, pos_);
    bool ok = true;
    switch (c) {
      case '{':
      case '[':
        ok = open(c == '{');
        break;
      case '"':
        ok = scan_string(nullptr, ignored);
        break;
      case 't':
        ok = scan_literal("true");
        break;
      case 'f':
        ok = scan_literal("false");
        break;
      case 'n':
        ok = scan_literal("null");
        break;
      default:
        ok = (c == '-' || is_digit(c)) ? scan_number(false, num) : fail_byte(pos_, "expected value");
    }
    if (!ok) return take_error();
    // Then close containers until one has another member.
    for (;;) {
      if (depth_ == base) return {};
      const int more = top_is_object() ? next_key(nullptr, ignored) : next_element();
      if (more < 0) return take_error();
      if (more > 0) break;
    }
  }
}

Status Reader::finish() {
  skip_ws();
  if (pos_ < text_.size()) {
    fail_byte(pos_, "trailing characters");
    return take_error();
  }
  return {};
}

}  // namespace loomstave_json
