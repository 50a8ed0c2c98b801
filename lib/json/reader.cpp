/*
 * Turns JSON text into values on demand and words the errors, each with a line and a byte column.
 * A cursor, pos_, moves over the text: the structure methods open containers and step through
 * members, the typed readers check the first byte and hand over to a scan_ method, and the
 * scanners record the value's extent in value_start_ and value_end_. A scanner that fails leaves
 * its error in err_ and returns false, and the public methods turn that into a returned error.
 * Range errors are placed from value_start_ or value_end_, so they must be built before another
 * value is scanned. The text helpers at the top spell floats and strings for those messages.
 */
#include "json/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "internal/fast_paths.hpp"
#include "json/lex.hpp"
#include "json/unicode_tables.hpp"

namespace loomstave_json {

namespace {

constexpr bool is_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }

inline unsigned char byte_at(std::string_view s, std::size_t i) noexcept { return static_cast<unsigned char>(s[i]); }

// Text that already has a point is left alone: "1.5" stays as it is and "15" becomes "15.0", so a
// float cannot be mistaken for an integer in a message.
std::string with_point(std::string s) {
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Texts

std::string Error::display() const { return fmt::format("{} at line {} column {}", message, line, column); }

// Spells a float in plain decimal, without an exponent however large or small it is. NaN, the
// infinities and both zeros are answered first because shortest_digits requires a finite value
// other than zero.
std::string float_text(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  if (f == 0) return std::signbit(f) ? "-0.0" : "0.0";
  // Shortest round-trip digits, then laid out without an exponent.
  const lex::ShortestDigits shortest = lex::shortest_digits(f);
  std::string out;
  if (f < 0) out.push_back('-');
  const std::string_view digits(shortest.digits, static_cast<std::size_t>(shortest.count));
  const int exp = shortest.exponent;
  const auto n = static_cast<long>(digits.size());
  // The digits end at or before the units place, so zeros fill the gap: 1500 has digits "15" and
  // exponent 3, which gives 3 - 2 + 1 = 2 zeros and "1500.0".
  if (exp >= n - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exp - n + 1), '0');
    out += ".0";
  } else if (exp >= 0) {
    // The point falls inside the digits: 187.25 has digits "18725" and exponent 2, so the first
    // three go before the point.
    out.append(digits, 0, static_cast<std::size_t>(exp + 1));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(exp + 1));
  } else {
    out += "0.";
    // Below 1, the exponent tells how many zeros follow the point: 0.05 has digit "5" and exponent
    // -2, so one zero is written before it.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
  return with_point(out);
}

std::string describe_float(double f) { return fmt::format("floating point `{}`", float_text(f)); }

std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return fmt::format("integer `{}`", n.u);
    case Number::Kind::Signed: return fmt::format("integer `{}`", n.i);
    case Number::Kind::Float: break;
  }
  return describe_float(n.f);
}

std::string describe_string(std::string_view s) { return "string " + quoted(s, '"'); }

std::string describe_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }

namespace unicode {
// Binary search in a table that must be sorted by lo with ranges that do not overlap. upper_bound
// finds the first range that starts after cp, so the range just before it is the one that can
// contain cp; when there is none before it, cp lies below the whole table.
bool is_escaped(std::uint32_t cp) noexcept {
  const CodeRange* end = kEscaped + kEscapedCount;
  const CodeRange* it =
      std::upper_bound(kEscaped, end, cp, [](std::uint32_t v, const CodeRange& r) { return v < r.lo; });
  if (it == kEscaped) return false;
  --it;
  return cp <= it->hi;
}
}  // namespace unicode

// Quotes a string for a message, escaping the backslash, the quote character in use and the code
// points that is_escaped names. The input may be any bytes: malformed UTF-8 is replaced, not
// refused. The other kind of quote is not escaped by the quote test, so with '"' an apostrophe
// gets no backslash on that account.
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
      const lex::Utf8 u = lex::decode_utf8(s.data() + p, s.size() - p);
      if (u.kind != lex::Utf8::Kind::Valid) {
        // An invalid sequence: its maximal invalid subpart stands for one
        // replacement character.
        out += "\\u{fffd}";
        // length is at least 1 for an invalid or cut-off sequence, so the loop always advances.
        p += u.length;
        continue;
      }
      cp = u.code_point;
      len = u.length;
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

Reader::Reader(std::string_view text) noexcept : text_(text) {}

Error Reader::error_at(std::size_t consumed, std::string message) const {
  // Callers may pass one past the byte at fault even at the end of the text; the clamp keeps such
  // positions within it.
  consumed = std::min(consumed, text_.size());
  const std::string_view seen = text_.substr(0, consumed);
  Error e;
  e.message = std::move(message);
  e.line = 1 + static_cast<std::size_t>(std::count(seen.begin(), seen.end(), '\n'));
  const std::size_t nl = seen.rfind('\n');
  e.column = nl == std::string_view::npos ? consumed : consumed - nl - 1;
  return e;
}

// Returns false in every case, so a scanner can record the error and leave in one statement.
__attribute__((noinline, cold)) bool Reader::fail_at(std::size_t consumed, const char* message) {
  err_ = error_at(consumed, message);
  return false;
}

// White space is passed first so that the error points at the first byte of the next token rather
// than at the gap before it.
Error Reader::error_at_next(std::string message) {
  skip_ws();
  return error_at(pos_ + 1, std::move(message));
}

// A wrong type is reported at the value's first byte, whereas invalid_value_error reports at its
// end.
Error Reader::invalid_type_error(std::size_t start, const std::string& unexpected, std::string_view expected) const {
  return error_at(start + 1, fmt::format("invalid type: {}, expected {}", unexpected, expected));
}

// Uses value_end_, so the value at fault must be the last one scanned.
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
  return lex::skip_ws(text_.data(), p, text_.size());
}

// Compares the whole word at once, and goes byte by byte only after a mismatch, to tell a cut-off
// text from a wrong letter. For "trux" the loop stops at k = 3 and reports the "x". What follows
// the word is not looked at here: after "truex" the cursor stands on the "x", for the next step to
// judge.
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

// Reads four hexadecimal digits of either case. The length is checked before the digits, so a text
// that ends too soon is reported as such even if one of its last bytes is not a digit. `value` is
// written only on success.
bool Reader::scan_hex4(std::size_t at, std::uint32_t& value) {
  const std::size_t n = text_.size();
  if (at + 4 > n) {
    pos_ = n;
    return fail_end("EOF while parsing a string");
  }
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int h = lex::hex_value(byte_at(text_, at + k));
    if (h < 0) {
      pos_ = at + k + 1;
      return fail_byte(at + k, "invalid escape");
    }
    v = (v << 4) | static_cast<std::uint32_t>(h);
  }
  value = v;
  return true;
}

// Checks one escape and, when scratch is given, appends what it stands for as UTF-8. On failure p
// keeps its old value, while pos_ has moved to just past the bytes examined.
bool Reader::scan_escape(std::size_t& p, std::string* scratch) {
  // text_[p] is the backslash; on success p is moved past the escape.
  const std::size_t at = p;
  const std::size_t n = text_.size();
  if (at + 1 >= n) {
    pos_ = n;
    return fail_end("EOF while parsing a string");
  }
  if (const char out = lex::short_escape(text_[at + 1]); out != '\0') {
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
  // A trailing surrogate cannot come first. The error is placed at at + 5, the last of the four
  // digits.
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
      // The backslash and the "u" are tested one at a time so that the error names the exact byte
      // that breaks the pair.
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
  if (scratch != nullptr) lex::append_utf8(*scratch, cp);
  p = next;
  return true;
}

// Finishes a string from p, which must be the end of the text or a byte that stops a StringSpecial
// scan, with pos_ still on the opening quote; the last line of the loop restores that condition. A
// string without escapes is returned as a view of the text, and scratch is not touched. With
// escapes the view is of scratch, so it lasts only until scratch is next changed. With a null
// scratch the string is checked but not decoded, and `out` is empty if it had an escape.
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
        // Cleared at the first escape only; later ones append to what is already decoded. In
        // "ab\tcd" this step copies "ab", scan_escape adds the tab, and the closing quote copies
        // "cd" from run.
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
      // Only bytes from 0x80 up reach this branch, as decode_utf8 requires.
      const lex::Utf8 u = lex::decode_utf8(s + p, n - p);
      if (u.kind == lex::Utf8::Kind::Incomplete) {
        pos_ = n;
        return fail_end("EOF while parsing a string");
      }
      if (u.kind == lex::Utf8::Kind::Invalid) {
        // `bad` is the offset of the byte that breaks the sequence, so the error points there and
        // not always at the lead.
        pos_ = p + u.bad + 1;
        return fail_byte(p + u.bad, "invalid unicode code point");
      }
      p += u.length;
    }
    p = lex::find_stop<lex::Stop::StringSpecial>(s, p, n);
  }
}

// Scans a number and, as far as `use` asks, converts it. Non-negative integers up to 2^64 - 1 come
// out as Unsigned, negative ones down to -2^63 as Signed, and the rest as Float. Only
// NumberUse::Value promises a usable value in num; the other uses may return with just the kind
// set.
bool Reader::scan_number(NumberUse use, Number& num) {
  const char* s = text_.data();
  const std::size_t n = text_.size();
  const std::size_t start = pos_;
  lex::NumberText t;
  const lex::NumberEnd end = lex::scan_number(s, start, n, t);
  switch (end.kind) {
    case lex::NumberEnd::Kind::Number: break;
    case lex::NumberEnd::Kind::Invalid: pos_ = end.at + 1; return fail_byte(end.at, "invalid number");
    case lex::NumberEnd::Kind::Eof: pos_ = n; return fail_end("EOF while parsing a value");
  }
  value_start_ = start;
  pos_ = value_end_ = end.at;

  // An integer of fewer than 300 digits is below 10^300 and so within a double's range, which
  // makes the range check needless.
  if (use == NumberUse::SyntaxOnly || (use == NumberUse::RangeCheck && !t.is_float && t.int_len < 300)) {
    num.kind = Number::Kind::Unsigned;  // skipped: only the range may matter
    return true;
  }
  if (!t.is_float && t.fits) {
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (!t.negative) {
      num.kind = Number::Kind::Unsigned;
      num.u = t.mantissa;
      return true;
    }
    // Zero is excluded so that "-0" becomes a float and keeps its sign. The limit is 2^63, one
    // more than the largest positive int64, because the most negative value has that magnitude.
    if (t.mantissa != 0 && t.mantissa <= kMinMagnitude) {
      num.kind = Number::Kind::Signed;
      // Negated while unsigned, where wrapping is defined: for a magnitude of 2^63 the result is
      // again 2^63, whose bits are the smallest int64.
      num.i = static_cast<std::int64_t>(0 - t.mantissa);
      return true;
    }
  }
  // -0, and integers beyond the 64-bit ranges, are floats.
  num.kind = Number::Kind::Float;
  if (use == NumberUse::RangeCheck) {
    // A double holds the number when its magnitude is well inside the
    // range (an exponent beyond the cap tells nothing, so that one is
    // converted).
    const long scale = lex::decimal_scale(s, t);
    const bool capped = t.exp >= lex::NumberText::kExpCap || t.exp <= -lex::NumberText::kExpCap;
    // num.f is left unset here. For 1.5e10 the scale is 1 + 10 = 11, so nothing needs converting.
    if (!capped && scale < 300 && scale > -300) return true;
  }
  // Fails on overflow only; a number too small for a double becomes a zero of its sign.
  if (!lex::to_double(s, start, end.at, t, num.f)) return fail_at(end.at, "number out of range");
  return true;
}

// ---------------------------------------------------------------------------
// Reader: structure

__attribute__((noinline)) Result<std::optional<std::string_view>> Reader::key_slow(std::string& scratch) {
  // Spaced text, keys of 16 bytes or more and keys near the end of the text:
  // the steps of next_key for a plain key, without its error paths (and the
  // frame they need); anything else goes on to key_general.
  const char* s = text_.data();
  const std::size_t n = text_.size();
  // Setting the kStarted bit makes an object with no member read yet and one already under way
  // compare equal, so one test admits both and turns away other states.
  if ((top_ | kStarted) == kObjectMore) {
    // The work is done on a local p, and pos_ changes only on success, so key_general can start
    // again from the same place and word any error.
    std::size_t p = lex::skip_ws(s, pos_, n);
    if (p < n) {
      char c = s[p];
      if (c == '}') {
        value_end_ = pos_ = p + 1;
        close();
        return std::optional<std::string_view>{};
      }
      // After an earlier member a comma is required, and before the first one it is not allowed.
      // '\0' stands for "not a plain key" and falls through, as does a "}" straight after a comma.
      if (top_ == kObjectMore) {
        if (c == ',') {
          p = lex::skip_ws(s, p + 1, n);
          c = p < n ? s[p] : '\0';
        } else {
          c = '\0';
        }
      }
      if (c == '"') {
        const std::size_t q = lex::find_stop<lex::Stop::StringSpecial>(s, p + 1, n);
        // The scan must stop at the closing quote itself. An escape, a control byte or a non-ASCII
        // byte stops it sooner and sends the key to key_general.
        if (q < n && s[q] == '"') {
          const std::size_t colon = lex::skip_ws(s, q + 1, n);
          if (colon < n && s[colon] == ':') {
            // The extent covers the quoted key without the colon, while pos_ goes past the colon
            // to where the value is read.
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
  // Negative means an error is waiting in err_, 0 that the object has ended, and positive that k
  // holds a key. An escaped key may be a view of scratch, so the caller must use it before reusing
  // that buffer.
  const int r = next_key(&scratch, k);
  if (r < 0) return take_error();
  if (r == 0) return std::optional<std::string_view>{};
  return std::optional<std::string_view>{k};
}

// Steps to the next array element: true when there is one to read, false when the array has ended.
// next_element uses the same three-way result as next_key.
__attribute__((noinline)) Result<bool> Reader::element_slow() {
  if (depth_ == 0 || top_is_object()) return std::unexpected(error_here("no open array"));
  const int r = next_element();
  if (r < 0) return take_error();
  return r > 0;
}

// The flag passed to open tells an object (true) from an array (false). A value of another type is
// described by invalid_type, which may report a syntax error in that value instead.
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

// Judges the type by the first byte alone and leaves pos_ on it, so "t" followed by anything is
// Bool here and a misspelled word is found only when the value is read.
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
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': return Type::Number;
    default: fail_byte(pos_, "expected value"); return take_error();
  }
}

// Scalars are scanned in full, both to quote them in the message and so that a malformed value
// yields its own syntax error: "tru" where a number is expected is an unexpected end, not a wrong
// type. Arrays and objects are named from their first byte, without being walked.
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
      if (!scan_number(NumberUse::Value, num)) return std::move(err_);
      return invalid_type_error(start, describe(num), expected);
    }
    case Type::String: {
      std::string scratch;
      std::string_view s;
      if (!scan_string(&scratch, s)) return std::move(err_);
      return invalid_type_error(start, describe_string(s), expected);
    }
    case Type::Array: return invalid_type_error(start, "sequence", expected);
    case Type::Object: break;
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
      if (!scan_number(NumberUse::Value, num)) return take_error();
      return num;
    }
  }
  return std::unexpected(invalid_type(expected));
}

// Signed is produced only for negative integers, so it is a value error here. Floats are type
// errors even when whole: 1.0, 1e3, -0 and 2^64 are all refused this way.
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
      // Integers without a minus sign arrive as Unsigned, so those up to 2^63 - 1 are converted
      // and larger ones are value errors.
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

// Integers are accepted too, but above 2^53 they may be rounded: 9007199254740993 becomes
// 9007199254740992.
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

// The view returned points into the text, or into scratch if the string had escapes, so both must
// outlive its use.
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

// False means the next value is not null and is still unread, with pos_ on its first byte. A value
// that starts with "n" but is not null is an error, not false.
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

// Passes over one whole value, however nested, in a loop rather than by recursion, and stops once
// depth_ is back at its starting level. For [1,{"a":2}] the depth goes to base + 1, then base + 2
// inside the object; the end of the object and then of the array bring it back to base. Unless
// numbers is Any, a number beyond the range of a double is an error.
Status Reader::skip(Numbers numbers) {
  const NumberUse number_use = numbers == Numbers::Any ? NumberUse::SyntaxOnly : NumberUse::RangeCheck;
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
      case '[': ok = open(c == '{'); break;
      case '"': ok = scan_string(nullptr, ignored); break;
      case 't': ok = scan_literal("true"); break;
      case 'f': ok = scan_literal("false"); break;
      case 'n': ok = scan_literal("null"); break;
      default: ok = (c == '-' || is_digit(c)) ? scan_number(number_use, num) : fail_byte(pos_, "expected value");
    }
    if (!ok) return take_error();
    // Then close containers until one has another member.
    for (;;) {
      // A scalar read at the starting level ends the skip here, before the enclosing container is
      // asked for another member.
      if (depth_ == base) return {};
      // Keys are checked but not decoded, as no scratch is given. For a container just opened this
      // finds its first member, or closes it at once when it is empty.
      const int more = top_is_object() ? next_key(nullptr, ignored) : next_element();
      if (more < 0) return take_error();
      if (more > 0) break;
    }
  }
}

// Looks only at the text left over, so it belongs after the top-level value has been read to its
// end. White space may follow that value; another byte is an error.
Status Reader::finish() {
  skip_ws();
  if (pos_ < text_.size()) {
    fail_byte(pos_, "trailing characters");
    return take_error();
  }
  return {};
}

}  // namespace loomstave_json
