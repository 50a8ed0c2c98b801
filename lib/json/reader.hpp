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

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

  // Arrays: begin_array consumes "[", then element() is true when another
  // element follows (the caller reads it; white space and the comma are
  // consumed) and false once "]" has been consumed.
  Status begin_array(std::string_view expected = "a sequence");
  Result<bool> element();

  // Reads and validates one value of any type, keeping nothing.
  Status skip();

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
  [[nodiscard]] Error error_on_value(std::string message) const {
    return error_at(value_end_, std::move(message));
  }
  // At the next byte after white space (e.g. the first surplus element of an
  // array); at the end of the text when none is left.
  [[nodiscard]] Error error_at_next(std::string message);

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t value_start_ = 0;
  std::size_t value_end_ = 0;
  std::size_t depth_ = 0;
  // Per open container: whether it is an object, and whether a first member
  // has been seen (so the next one needs a comma).
  std::uint64_t kinds_[2] = {0, 0};
  std::uint64_t started_[2] = {0, 0};
  friend class ReaderAccess;

  // The internal steps report a failure by returning false (or -1) after
  // storing the error in err_, so the hot paths pass no error objects around.
  Error err_;
  bool fail_at(std::size_t consumed, const char* message);
  bool fail_byte(std::size_t index, const char* message) { return fail_at(index + 1, message); }
  bool fail_end(const char* message) { return fail_at(text_.size(), message); }
  std::unexpected<Error> take_error() { return std::unexpected<Error>(std::move(err_)); }

  void skip_ws() noexcept;
  bool open(bool object);
  void close() noexcept { --depth_; }
  [[nodiscard]] bool top_is_object() const noexcept;
  [[nodiscard]] bool top_started() const noexcept;
  void set_top_started() noexcept;
  // Key or element step of the innermost container (see key() and
  // element()): 1 when a member follows, 0 once the container is closed, -1
  // on failure.
  int next_key(std::string* scratch, std::string_view& out);
  int next_element();
  // At '"': reads a string; decodes escapes into *scratch when given.
  bool scan_string(std::string* scratch, std::string_view& out);
  bool scan_string_slow(std::size_t p, std::string* scratch, std::string_view& out);
  bool scan_escape(std::size_t& p, std::string* scratch);
  bool scan_hex4(std::size_t at, std::uint32_t& value);
  // At '-' or a digit. Without `convert` only the range of a float is checked.
  bool scan_number(bool convert, Number& out);
  bool scan_literal(std::string_view word);
  [[nodiscard]] Error invalid_type_error(std::size_t start, const std::string& unexpected,
                                         std::string_view expected) const;
  [[nodiscard]] Error invalid_value_error(const std::string& unexpected, std::string_view expected) const;
};

}  // namespace loomstave_json
