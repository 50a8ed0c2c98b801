// A strict, streaming pull reader for RFC 8259 JSON.
//
// The typed readers of the document model and the manifest ask it for the next
// value of the kind they expect, in document order, so one pass over the text
// both validates every byte (skipped values included) and builds the record.
// Strings without escapes come back as views into the input.
//
// Errors carry the reader's position: line is 1-based; column counts the bytes
// consumed on that line, i.e. the 1-based column of the last byte looked at (0
// when nothing on the line was looked at). Positions are computed only when an
// error is made.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/lex.hpp"

namespace loomstave_json {

struct Error {
  std::string message;
  std::size_t line = 1;
  std::size_t column = 0;

  // "{message} at line {line} column {column}"
  [[nodiscard]] std::string display() const;
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };

// A number as written. Without fraction and exponent and fitting: Unsigned
// (non-negative) or Signed (negative). Otherwise Float, the double nearest the
// text.
struct Number {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;  // Kind::Unsigned
  std::int64_t i = 0;   // Kind::Signed
  double f = 0;         // Kind::Float
};

// The unexpected-value part of "invalid type: {}, expected {}" and
// "invalid value: {}, expected {}": integer `5`, integer `-1`, floating point
// `1.5`, string "x", boolean `true`, null, sequence, map.
[[nodiscard]] std::string describe(const Number& n);
[[nodiscard]] std::string describe_float(double f);
[[nodiscard]] std::string describe_string(std::string_view s);
[[nodiscard]] std::string describe_bool(bool b);

// Shortest round-trip digits of a double in plain decimal notation, with ".0"
// appended when no point was written (1.5, 1.0, 100000000000000000000.0).
[[nodiscard]] std::string float_text(double f);

// Writes s as a quoted literal between `quote` characters (" or '): backslash,
// the quote, tab, line feed, carriage return and NUL escaped as \\ \" \' \t \n
// \r \0; other control, format, private-use, surrogate and unassigned code
// points (and U+00AD, U+2028, U+2029) as \u{hex}; everything else as itself.
// Invalid UTF-8 bytes are written as \u{fffd}.
[[nodiscard]] std::string quoted(std::string_view s, char quote = '"');

namespace detail {
// Not constexpr: a shape that reaches it fails to compile.
inline void malformed_shape() noexcept {}
}  // namespace detail

// The text of a small record of integers as a compact writer spells it, with
// '#' for each integer: {"x":#,"y":#}. Read by Reader::integers_shaped. The
// shape must open with '{' or '[' and close what it opens, and each '#' must
// be followed by ',', '}' or ']' (so a number cannot run on into the text).
template <std::size_t L>
struct IntegerShape {
  char text[L - 1] = {};
  std::size_t holes = 0;
  std::size_t depth = 0;  // how deep its brackets nest
  // Piece k is the text before hole k (the last piece, after the last hole).
  std::size_t piece_begin[L] = {};
  std::size_t piece_size[L] = {};

  consteval IntegerShape(const char (&spelled)[L]) {  // NOLINT: implicit, for template arguments
    std::size_t level = 0;
    std::size_t begin = 0;
    for (std::size_t i = 0; i + 1 < L; ++i) {
      const char c = spelled[i];
      text[i] = c;
      if (c == '{' || c == '[') depth = std::max(depth, ++level);
      if (c == '}' || c == ']') --level;
      if (c == '#') {
        const char after = spelled[i + 1];
        if (after != ',' && after != '}' && after != ']') detail::malformed_shape();
        piece_begin[holes] = begin;
        piece_size[holes] = i - begin;
        ++holes;
        begin = i + 1;
      }
    }
    if (L < 3 || (text[0] != '{' && text[0] != '[') || level != 0) detail::malformed_shape();
    piece_begin[holes] = begin;
    piece_size[holes] = L - 1 - begin;
  }
};

class Reader {
 public:
  // Objects and arrays may nest this deep; opening one more level fails with
  // "recursion limit exceeded".
  static constexpr std::size_t kMaxDepth = 127;

  // The text must outlive the reader and every view it hands out.
  explicit Reader(std::string_view text) noexcept;

  // Skips white space and tells the type of the next value by its first byte.
  // At the end of the text: "EOF while parsing a value"; at a byte that starts
  // no value: "expected value". Consumes nothing of the value itself.
  Result<Type> peek();

  // Typed reads. Each skips white space, then reads one value. A value of
  // another JSON type is read whole (so syntax errors win) and reported as
  // "invalid type: {unexpected}, expected {expected}" at its first byte.
  // A number that is of the right type but does not fit is
  // "invalid value: {unexpected}, expected {expected}" at its last byte.
  // Integer readers reject fractions and exponents (an invalid type, since such
  // a number is a float).
  Result<bool> boolean(std::string_view expected = "a boolean");
  Result<Number> number(std::string_view expected);
  Result<std::uint64_t> u64(std::string_view expected = "u64");
  Result<std::uint32_t> u32(std::string_view expected = "u32");
  Result<std::int64_t> i64(std::string_view expected = "i64");
  Result<std::int32_t> i32(std::string_view expected = "i32");
  // Any JSON number; integers are converted.
  Result<double> f64(std::string_view expected = "f64");

  // Reads a string. The result views the input when the string holds no
  // escape, else `scratch`, which is overwritten; either way it is valid until
  // the next call that is given the same scratch.
  Result<std::string_view> string(std::string& scratch, std::string_view expected = "a string");

  // Reads null, or tells that the next value is not null (consuming nothing).
  Result<bool> null_if_present();

  // Objects: begin_object consumes "{" (another type is an invalid-type
  // error), then key() gives each key in turn and nullopt once "}" has been
  // consumed. After each key the caller reads or skips its value exactly once.
  // Keys view the input or `scratch` as string() does.
  Status begin_object(std::string_view expected = "a map");
  Result<std::optional<std::string_view>> key(std::string& scratch);
  // A shortcut for a reader that knows which key most likely comes next: when
  // the next key is written as `"name":` right at the cursor (no white space,
  // no escape), consumes it exactly as key() would and returns true; else
  // consumes nothing and returns false (then key() reads the key, whatever
  // it is). `name` must hold no quote, backslash or control character.
  bool key_is(std::string_view name) noexcept;

  // A shortcut for the small records of integers that make up most of a
  // document (points, sizes, rectangles): when the text at the cursor is
  // exactly `Shape`, each '#' an integer without fraction or exponent, of at
  // most 18 digits, not -0, from lo[i] to hi[i], stores them in `out`,
  // consumes the text exactly as reading it key by key with i64() would (the
  // last value read is the last integer; the closing bracket is the last byte
  // consumed) and returns true. Else (white space, another key, a number out
  // of bounds, nesting past the limit, ...) consumes nothing and returns
  // false, and the caller reads the record the general way, which then
  // reports whatever is wrong.
  template <IntegerShape Shape>
  bool integers_shaped(const std::int64_t (&lo)[Shape.holes], const std::int64_t (&hi)[Shape.holes],
                       std::int64_t (&out)[Shape.holes]) noexcept;

  // Arrays: begin_array consumes "[", then element() is true when another
  // element follows (the caller reads it; white space and the comma are
  // consumed) and false once "]" has been consumed.
  Status begin_array(std::string_view expected = "a sequence");
  Result<bool> element();

  // How skip() takes a number beyond the range of a double (1e400): as the
  // typed reads do, "number out of range" (InRange), or like any other
  // number (Any), for values that nothing will read as numbers.
  enum class Numbers : std::uint8_t { InRange, Any };

  // Reads and validates one value of any type, keeping nothing.
  Status skip(Numbers numbers = Numbers::InRange);

  // Reads one value of any type and reports it as
  // "invalid type: {unexpected}, expected {expected}" at its first byte, or
  // the syntax error found while reading it. For arrays and objects nothing
  // after the opening bracket is read.
  Error invalid_type(std::string_view expected);

  // After the top-level value: only white space may follow, else
  // "trailing characters" at the first other byte.
  Status finish();

  // --- Positions, for errors made by the typed readers above this layer. ---

  // Bytes consumed so far.
  [[nodiscard]] std::size_t offset() const noexcept { return pos_; }
  [[nodiscard]] std::string_view text() const noexcept { return text_; }
  // Offset of the first byte of the value (or key) read last.
  [[nodiscard]] std::size_t value_start() const noexcept { return value_start_; }
  // Offset one past the last byte of the value (or key) read last; for a
  // string, past its closing quote.
  [[nodiscard]] std::size_t value_end() const noexcept { return value_end_; }

  // An error whose position is that reached after consuming `consumed` bytes.
  [[nodiscard]] Error error_at(std::size_t consumed, std::string message) const;
  // At the last byte consumed so far (e.g. an object's closing brace).
  [[nodiscard]] Error error_here(std::string message) const { return error_at(pos_, std::move(message)); }
  // At the last byte of the value read last (a string's closing quote).
  [[nodiscard]] Error error_on_value(std::string message) const { return error_at(value_end_, std::move(message)); }
  // At the next byte after white space (e.g. the first surplus element of an
  // array); at the end of the text when none is left.
  [[nodiscard]] Error error_at_next(std::string message);

 private:
  // The innermost open container: kOpen with kObject for an object, and
  // kStarted once a first member has been seen (so the next one needs a
  // comma); 0 when none is open. The states of the enclosing containers wait
  // in saved_, one byte per level.
  static constexpr std::uint8_t kObject = 1;
  static constexpr std::uint8_t kStarted = 2;
  static constexpr std::uint8_t kOpen = 4;
  static constexpr std::uint8_t kArrayFresh = kOpen;
  static constexpr std::uint8_t kArrayMore = kOpen | kStarted;
  static constexpr std::uint8_t kObjectFresh = kOpen | kObject;
  static constexpr std::uint8_t kObjectMore = kOpen | kObject | kStarted;

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t value_start_ = 0;
  std::size_t value_end_ = 0;
  std::size_t depth_ = 0;
  std::uint8_t top_ = 0;
  std::uint8_t saved_[kMaxDepth];  // written by open() before it is read

  // The internal steps report a failure by returning false (or -1) after
  // storing the error in err_, so the hot paths pass no error objects around.
  Error err_;
  bool fail_at(std::size_t consumed, const char* message);
  bool fail_byte(std::size_t index, const char* message) { return fail_at(index + 1, message); }
  bool fail_end(const char* message) { return fail_at(text_.size(), message); }
  std::unexpected<Error> take_error() { return std::unexpected<Error>(std::move(err_)); }

  // --- Fast paths. ---
  // The public typed reads above are small accessors defined inline below,
  // so that a caller's test of the Result folds into their own branches.
  // Each handles the common shape of compact text (the token right at the
  // reader's position; values may also follow white space, skipped out of
  // line), escape-free ASCII strings and keys of up to 15 bytes and integers
  // that fit 64 bits, with the primitives of json/lex.hpp, and leaves
  // everything else, errors included, to its *_slow twin in reader.cpp, which
  // starts over from the unchanged state. A fast path therefore either
  // finishes exactly as the slow one would or changes nothing. The inline
  // steps that only the reader's own sources use are in
  // internal/fast_paths.hpp.

  // Where the next token starts, without consuming: pos_ unless white space
  // is there, which is skipped out of line.
  [[nodiscard]] __attribute__((always_inline)) std::size_t token_start() const noexcept {
    const std::size_t p = pos_;
    if (p < text_.size() && static_cast<unsigned char>(text_[p]) <= ' ') return ws_end_at(p);
    return p;
  }
  [[nodiscard]] std::size_t ws_end_at(std::size_t p) const noexcept;
  // The integers the fast paths take: at s[p], at most 18 digits (so it fits
  // either way) without a leading zero, not -0 (a float), negative only when
  // `negative_ok`. The end of the digits, with the sign and magnitude; 0 when
  // the text there is not such an integer. What follows is the caller's to
  // check.
  static std::size_t plain_integer_end(const char* s, std::size_t p, std::size_t n, bool negative_ok, bool& negative,
                                       std::uint64_t& u) noexcept;
  // At p: such an integer with no fraction or exponent after it; on success
  // consumed as scan_number would.
  bool fast_integer(std::size_t p, bool negative_ok, Number& num) noexcept;
  void open_at(std::size_t p, std::uint8_t state) noexcept {
    saved_[depth_] = top_;
    ++depth_;
    top_ = state;
    value_start_ = p;
    pos_ = p + 1;
  }

  Result<Type> peek_slow();
  Result<bool> boolean_slow(std::string_view expected);
  Result<Number> number_slow(std::string_view expected);
  Result<std::uint64_t> u64_slow(std::string_view expected);
  Result<std::uint32_t> u32_slow(std::string_view expected);
  Result<std::int64_t> i64_slow(std::string_view expected);
  Result<std::int32_t> i32_slow(std::string_view expected);
  Result<double> f64_slow(std::string_view expected);
  Result<std::string_view> string_slow(std::string& scratch, std::string_view expected);
  Result<bool> null_if_present_slow();
  Status begin_object_slow(std::string_view expected);
  Status begin_array_slow(std::string_view expected);
  Result<std::optional<std::string_view>> key_slow(std::string& scratch);
  Result<std::optional<std::string_view>> key_general(std::string& scratch);
  Result<bool> element_slow();
  // "invalid value: integer `{}`, expected {}" for an integer just read.
  [[nodiscard]] std::unexpected<Error> integer_range_error(std::int64_t value, std::string_view expected) const;

  void skip_ws() noexcept { pos_ = lex::skip_ws(text_.data(), pos_, text_.size()); }
  inline bool open(bool object);
  void close() noexcept {
    --depth_;
    top_ = saved_[depth_];
  }
  [[nodiscard]] bool top_is_object() const noexcept { return (top_ & kObject) != 0; }
  [[nodiscard]] bool top_started() const noexcept { return (top_ & kStarted) != 0; }
  void set_top_started() noexcept { top_ |= kStarted; }
  // Key or element step of the innermost container (see key() and
  // element()): 1 when a member follows, 0 once the container is closed, -1
  // on failure.
  inline int next_key(std::string* scratch, std::string_view& out);
  inline int next_element();
  // At '"': reads a string; decodes escapes into *scratch when given.
  inline bool scan_string(std::string* scratch, std::string_view& out);
  bool scan_string_slow(std::size_t p, std::string* scratch, std::string_view& out);
  bool scan_escape(std::size_t& p, std::string* scratch);
  bool scan_hex4(std::size_t at, std::uint32_t& value);
  // What scan_number makes of a number: its value, only whether a double
  // holds it, or nothing beyond its syntax.
  enum class NumberUse : std::uint8_t { Value, RangeCheck, SyntaxOnly };
  // At '-' or a digit.
  bool scan_number(NumberUse use, Number& out);
  bool scan_literal(std::string_view word);
  [[nodiscard]] Error invalid_type_error(std::size_t start, const std::string& unexpected,
                                         std::string_view expected) const;
  [[nodiscard]] Error invalid_value_error(const std::string& unexpected, std::string_view expected) const;
};

// ---------------------------------------------------------------------------
// Inline fast paths (see the private section of Reader). They are forced
// inline: at each call site the result then lives in registers and the
// caller's test of it folds into the fast path's own branches.

#define LOOMSTAVE_JSON_FAST inline __attribute__((always_inline))

LOOMSTAVE_JSON_FAST std::size_t Reader::plain_integer_end(const char* s, std::size_t p, std::size_t n, bool negative_ok,
                                                          bool& negative, std::uint64_t& u) noexcept {
  if (p >= n) return 0;
  negative = s[p] == '-';
  if (negative && !negative_ok) return 0;
  const std::size_t first = p + (negative ? 1 : 0);
  u = 0;
  const std::size_t q = lex::scan_digits(s, first, n, u);
  const std::size_t digits = q - first;
  if (digits - 1 >= 18 || (digits > 1 && s[first] == '0') || (negative && u == 0)) return 0;
  return q;
}

LOOMSTAVE_JSON_FAST bool Reader::fast_integer(std::size_t p, bool negative_ok, Number& num) noexcept {
  // The common shape only, with no fraction or exponent after it; the rest
  // is scan_number's.
  const char* s = text_.data();
  const std::size_t n = text_.size();
  bool negative = false;
  std::uint64_t u = 0;
  const std::size_t q = plain_integer_end(s, p, n, negative_ok, negative, u);
  if (q == 0) return false;
  if (q < n && (s[q] == '.' || (s[q] | 0x20) == 'e')) return false;
  if (negative) {
    num.kind = Number::Kind::Signed;
    num.i = -static_cast<std::int64_t>(u);
  } else {
    num.kind = Number::Kind::Unsigned;
    num.u = u;
  }
  value_start_ = p;
  pos_ = value_end_ = q;
  return true;
}

namespace detail {
// The type of a value by its first byte; 6 for a byte that starts none.
inline constexpr auto kTypeOf = [] {
  struct Table {
    std::uint8_t t[256];
  } table{};
  for (auto& e : table.t) e = 6;
  table.t[static_cast<unsigned char>('n')] = static_cast<std::uint8_t>(Type::Null);
  table.t[static_cast<unsigned char>('t')] = static_cast<std::uint8_t>(Type::Bool);
  table.t[static_cast<unsigned char>('f')] = static_cast<std::uint8_t>(Type::Bool);
  table.t[static_cast<unsigned char>('"')] = static_cast<std::uint8_t>(Type::String);
  table.t[static_cast<unsigned char>('[')] = static_cast<std::uint8_t>(Type::Array);
  table.t[static_cast<unsigned char>('{')] = static_cast<std::uint8_t>(Type::Object);
  table.t[static_cast<unsigned char>('-')] = static_cast<std::uint8_t>(Type::Number);
  for (unsigned char c = '0'; c <= '9'; ++c) table.t[c] = static_cast<std::uint8_t>(Type::Number);
  return table;
}();
}  // namespace detail

LOOMSTAVE_JSON_FAST Result<Type> Reader::peek() {
  const std::size_t p = token_start();
  if (p < text_.size()) {
    const std::uint8_t t = detail::kTypeOf.t[static_cast<unsigned char>(text_[p])];
    if (t < 6) {
      pos_ = p;
      return static_cast<Type>(t);
    }
  }
  return peek_slow();
}

LOOMSTAVE_JSON_FAST Result<bool> Reader::boolean(std::string_view expected) {
  const char* s = text_.data();
  const std::size_t n = text_.size();
  const std::size_t p = token_start();
  if (n - p >= 4 && std::memcmp(s + p, "true", 4) == 0) {
    value_start_ = p;
    pos_ = value_end_ = p + 4;
    return true;
  }
  if (n - p >= 5 && std::memcmp(s + p, "false", 5) == 0) {
    value_start_ = p;
    pos_ = value_end_ = p + 5;
    return false;
  }
  return boolean_slow(expected);
}

LOOMSTAVE_JSON_FAST Result<Number> Reader::number(std::string_view expected) {
  Number num;
  if (fast_integer(token_start(), true, num)) return num;
  return number_slow(expected);
}

LOOMSTAVE_JSON_FAST Result<std::uint64_t> Reader::u64(std::string_view expected) {
  Number num;
  if (fast_integer(token_start(), false, num)) return num.u;
  return u64_slow(expected);
}

LOOMSTAVE_JSON_FAST Result<std::uint32_t> Reader::u32(std::string_view expected) {
  Number num;
  if (fast_integer(token_start(), false, num)) {
    if (num.u <= 0xFFFFFFFFu) return static_cast<std::uint32_t>(num.u);
    return integer_range_error(static_cast<std::int64_t>(num.u), expected);
  }
  return u32_slow(expected);
}

LOOMSTAVE_JSON_FAST Result<std::int64_t> Reader::i64(std::string_view expected) {
  Number num;
  if (fast_integer(token_start(), true, num)) {
    return num.kind == Number::Kind::Signed ? num.i : static_cast<std::int64_t>(num.u);
  }
  return i64_slow(expected);
}

LOOMSTAVE_JSON_FAST Result<std::int32_t> Reader::i32(std::string_view expected) {
  Number num;
  if (fast_integer(token_start(), true, num)) {
    const std::int64_t v = num.kind == Number::Kind::Signed ? num.i : static_cast<std::int64_t>(num.u);
    if (v >= -0x80000000LL && v <= 0x7FFFFFFFLL) return static_cast<std::int32_t>(v);
    return integer_range_error(v, expected);
  }
  return i32_slow(expected);
}

LOOMSTAVE_JSON_FAST Result<double> Reader::f64(std::string_view expected) {
  Number num;
  if (fast_integer(token_start(), true, num)) {
    return num.kind == Number::Kind::Signed ? static_cast<double>(num.i) : static_cast<double>(num.u);
  }
  return f64_slow(expected);
}

LOOMSTAVE_JSON_FAST Result<std::string_view> Reader::string(std::string& scratch, std::string_view expected) {
  const char* s = text_.data();
  const std::size_t n = text_.size();
  const std::size_t p = token_start();
  if (n - p >= 17 && s[p] == '"') {
    const unsigned m = lex::stop_mask16<lex::Stop::StringSpecial>(s + p + 1);
    if (m != 0) {
      const std::size_t q = p + 1 + static_cast<std::size_t>(std::countr_zero(m));
      if (s[q] == '"') {
        value_start_ = p;
        pos_ = value_end_ = q + 1;
        return std::string_view(s + p + 1, q - p - 1);
      }
    }
  }
  return string_slow(scratch, expected);
}

LOOMSTAVE_JSON_FAST Result<bool> Reader::null_if_present() {
  const char* s = text_.data();
  const std::size_t n = text_.size();
  const std::size_t p = token_start();
  if (p < n) {
    if (s[p] != 'n') {
      pos_ = p;
      return false;
    }
    if (n - p >= 4 && std::memcmp(s + p, "null", 4) == 0) {
      value_start_ = p;
      pos_ = value_end_ = p + 4;
      return true;
    }
  }
  return null_if_present_slow();
}

LOOMSTAVE_JSON_FAST Status Reader::begin_object(std::string_view expected) {
  const std::size_t p = token_start();
  if (p < text_.size() && text_[p] == '{' && depth_ < kMaxDepth) {
    open_at(p, kObjectFresh);
    return {};
  }
  return begin_object_slow(expected);
}

LOOMSTAVE_JSON_FAST Status Reader::begin_array(std::string_view expected) {
  const std::size_t p = token_start();
  if (p < text_.size() && text_[p] == '[' && depth_ < kMaxDepth) {
    open_at(p, kArrayFresh);
    return {};
  }
  return begin_array_slow(expected);
}

LOOMSTAVE_JSON_FAST Result<std::optional<std::string_view>> Reader::key(std::string& scratch) {
  const char* s = text_.data();
  const std::size_t n = text_.size();
  const std::size_t p = pos_;
  if (n - p >= 19 && (top_ | kStarted) == kObjectMore) {
    if (s[p] == '}') {
      value_end_ = pos_ = p + 1;
      close();
      return std::optional<std::string_view>{};
    }
    // The key's quote: right here in a fresh object, after the comma in one
    // that has members.
    const std::size_t k = p + ((top_ & kStarted) != 0 ? 1 : 0);
    if ((k == p || s[p] == ',') && s[k] == '"') {
      const unsigned m = lex::stop_mask16<lex::Stop::StringSpecial>(s + k + 1);
      if (m != 0) {
        const std::size_t q = k + 1 + static_cast<std::size_t>(std::countr_zero(m));
        if (s[q] == '"' && s[q + 1] == ':') {
          value_start_ = k;
          value_end_ = q + 1;
          pos_ = q + 2;
          top_ = kObjectMore;
          return std::optional<std::string_view>(std::string_view(s + k + 1, q - k - 1));
        }
      }
    }
  }
  return key_slow(scratch);
}

LOOMSTAVE_JSON_FAST bool Reader::key_is(std::string_view name) noexcept {
  const char* s = text_.data();
  const std::size_t n = text_.size();
  const std::size_t p = pos_;
  if ((top_ | kStarted) != kObjectMore) return false;
  // The key's quote: right here in a fresh object, after the comma in one
  // that has members (as in key()).
  const std::size_t k = p + ((top_ & kStarted) != 0 ? 1 : 0);
  if (n - p < name.size() + 4 || (k != p && s[p] != ',') || s[k] != '"') return false;
  const std::size_t q = k + 1 + name.size();
  if (s[q] != '"' || s[q + 1] != ':') return false;
  // The name is a constant where this is inlined: a few word compares.
  if (!lex::same_bytes(s + k + 1, name.data(), name.size())) return false;
  value_start_ = k;
  value_end_ = q + 1;
  pos_ = q + 2;
  top_ = kObjectMore;
  return true;
}

template <IntegerShape Shape>
LOOMSTAVE_JSON_FAST bool Reader::integers_shaped(const std::int64_t (&lo)[Shape.holes],
                                                 const std::int64_t (&hi)[Shape.holes],
                                                 std::int64_t (&out)[Shape.holes]) noexcept {
  constexpr std::size_t kHoles = Shape.holes;
  const char* s = text_.data();
  const std::size_t n = text_.size();
  if (depth_ + Shape.depth > kMaxDepth) return false;
  std::size_t p = pos_;
  std::size_t last = p;  // where the last integer starts
  // Piece K, then (before the last piece) integer K.
  const auto step = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) __attribute__((always_inline)) {
    constexpr std::size_t size = Shape.piece_size[K];
    if (n - p < size || !lex::same_bytes(s + p, Shape.text + Shape.piece_begin[K], size)) return false;
    p += size;
    if constexpr (K < kHoles) {
      // The piece after the integer starts with ',', '}' or ']', so no
      // fraction or exponent can follow it.
      bool negative = false;
      std::uint64_t u = 0;
      const std::size_t q = plain_integer_end(s, p, n, lo[K] < 0, negative, u);
      if (q == 0) return false;
      const std::int64_t v = negative ? -static_cast<std::int64_t>(u) : static_cast<std::int64_t>(u);
      if (v < lo[K] || v > hi[K]) return false;
      out[K] = v;
      last = p;
      p = q;
    }
    return true;
  };
  const bool matched = [&]<std::size_t... K>(std::index_sequence<K...>) __attribute__((always_inline)) {
    return (step(std::integral_constant<std::size_t, K>{}) && ...);
  }
  (std::make_index_sequence<kHoles + 1>{});
  if (!matched) return false;
  value_start_ = last;
  pos_ = value_end_ = p;
  return true;
}

LOOMSTAVE_JSON_FAST Result<bool> Reader::element() {
  const char* s = text_.data();
  const std::size_t n = text_.size();
  const std::size_t p = pos_;
  if (n - p >= 2 && (top_ | kStarted) == kArrayMore) {
    const char c = s[p];
    if (c == ']') {
      value_end_ = pos_ = p + 1;
      close();
      return false;
    }
    if (top_ == kArrayMore) {
      // A comma, then the next value's first byte (no white space, no ']').
      if (c == ',' && static_cast<unsigned char>(s[p + 1]) > ' ' && s[p + 1] != ']') {
        pos_ = p + 1;
        return true;
      }
    } else if (static_cast<unsigned char>(c) > ' ') {
      top_ = kArrayMore;
      return true;
    }
  }
  return element_slow();
}

#undef LOOMSTAVE_JSON_FAST

}  // namespace loomstave_json
