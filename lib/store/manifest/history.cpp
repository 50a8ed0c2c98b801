/*
 * Turns manifest rows into display rows and writes them as aligned text lines or as JSON lines.
 * Text takes two passes: a Widths is widened over all rows first, then a LineWriter built from a
 * copy of it pads each cell to those widths, so measuring must be finished before the writer is
 * made. Measuring and writing share the same kind formatter and the same count of Unicode scalar
 * values, which keeps the columns in step. JSON lines need no widths and are written straight from
 * the values passed in.
 */
#include "store/manifest/history.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>

#include "json/lex.hpp"
#include "store/manifest/civil_time.hpp"
#include "store/text.hpp"

namespace loomstave_store::history {

namespace {

// Counts by dividing by ten, starting at one so that 0 has one digit; 1000 takes three divisions
// and gives 4.
std::size_t digits(std::uint64_t n) {
  std::size_t count = 1;
  while (n >= 10) {
    n /= 10;
    ++count;
  }
  return count;
}

// A cell already at or over its width gets no padding; without the test the unsigned subtraction
// would wrap to a huge count.
void pad_to(std::string& out, std::size_t have, std::size_t width) {
  if (have < width) {
    out.append(width - have, ' ');
  }
}

// The kind column's text, formatted into a reused buffer.
class KindText {
 public:
  // For an undo or redo the view points into buffer_, so it holds until the next call or the end
  // of this object; "edit" is a literal and outlives both.
  std::string_view of(const RowKind& kind) {
    const char* word = nullptr;
    std::uint64_t of = 0;
    if (const auto* undo = kind.get_if<RowKind::Undo>()) {
      word = "undo of r";
      of = undo->of;
    } else if (const auto* redo = kind.get_if<RowKind::Redo>()) {
      word = "redo of r";
      of = redo->of;
    } else {
      return "edit";
    }
    // Both words are exactly nine bytes, the space and the "r" included. A 64-bit number adds at
    // most 20 digits, so 29 of the 32 bytes are the most used and to_chars cannot run out of room.
    std::memcpy(buffer_.data(), word, 9);
    const auto end = std::to_chars(buffer_.data() + 9, buffer_.data() + buffer_.size(), of).ptr;
    return {buffer_.data(), static_cast<std::size_t>(end - buffer_.data())};
  }

 private:
  std::array<char, 32> buffer_{};
};

// With `right` the padding goes before the digits, otherwise after: 42 in width 4 is "  42" or "42
// ". A number wider than the column is written whole.
void append_padded_number(std::string& out, std::uint64_t n, std::size_t width, bool right) {
  std::array<char, 24> digits_of{};
  const auto end = std::to_chars(digits_of.data(), digits_of.data() + digits_of.size(), n).ptr;
  const auto count = static_cast<std::size_t>(end - digits_of.data());
  if (right) {
    pad_to(out, count, width);
  }
  out.append(digits_of.data(), count);
  if (!right) {
    pad_to(out, count, width);
  }
}

// "[", the tags joined by single spaces, "]"; nothing when there are none.
void append_tag_cell(std::string& out, const std::vector<std::string>& tags) {
  if (tags.empty()) {
    return;
  }
  out.push_back('[');
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) {
      out.push_back(' ');
    }
    out += tags[i];
  }
  out.push_back(']');
}

// Must agree with what append_tag_cell writes, or the tag column loses its alignment. For the tags
// "a" and "bc" it gives 3 + 1 + 2 = 6, the length of "[a bc]".
std::size_t tag_chars(const std::vector<std::string>& tags) {
  if (tags.empty()) {
    return 0;
  }
  std::size_t count = tags.size() + 1;  // the brackets and the separating spaces
  for (const auto& tag : tags) {
    count += scalar_count(tag);
  }
  return count;
}

}  // namespace

std::string Row::kind() const {
  KindText text;
  return std::string(text.of(written.kind));
}

Row row(loomstave_store::Row&& source, const Tags& tags) {
  Row out;
  out.written.kind = source.kind;
  out.written.author = std::move(source.author.name);
  out.written.wall_time = static_cast<std::int64_t>(source.wall_time);
  out.label = std::move(source.label);
  out.tags = tags.of(source.rev);
  out.rev = source.rev;
  out.touched = source.touched.size();
  return out;
}

std::vector<Row> rows(std::vector<loomstave_store::Row>&& history_rows, const Tags& tags) {
  std::vector<Row> out;
  out.reserve(history_rows.size());
  for (auto& source : history_rows) {
    out.push_back(row(std::move(source), tags));
  }
  return out;
}

// Copies the texts, so the caller's history stays intact; the fields must be filled as row() fills
// them, or the two forms would differ.
std::vector<Row> rows(const std::vector<loomstave_store::Row>& history_rows, const Tags& tags) {
  std::vector<Row> out;
  out.reserve(history_rows.size());
  for (const auto& source : history_rows) {
    Row r;
    r.written.kind = source.kind;
    r.written.author = source.author.name;
    r.written.wall_time = static_cast<std::int64_t>(source.wall_time);
    r.label = source.label;
    r.tags = tags.of(source.rev);
    r.rev = source.rev;
    r.touched = source.touched.size();
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> lines(const std::vector<Row>& rows) { return lines(rows, Zone::local()); }

void Widths::widen(Rev rev_of, std::size_t author_chars, const RowKind& kind_of, std::uint64_t touched) {
  // Kind texts are ASCII, so their length in bytes is their length in
  // characters.
  KindText text;
  rev = std::max(rev, digits(rev_of));
  author = std::max(author, author_chars);
  kind = std::max(kind, text.of(kind_of).size());
  count = std::max(count, digits(touched));
}

void Widths::widen_tags(const std::vector<std::string>& tags) { tag = std::max(tag, tag_chars(tags)); }

// Taking the larger of each width makes the order of merging irrelevant, and merging a default
// Widths changes nothing.
void Widths::merge(const Widths& other) {
  rev = std::max(rev, other.rev);
  author = std::max(author, other.author);
  kind = std::max(kind, other.kind);
  count = std::max(count, other.count);
  tag = std::max(tag, other.tag);
}

// What lasts from one line to the next: the clock with its cached conversions, and the buffer that
// the kind's text is formatted into.
struct LineWriter::State {
  explicit State(Zone zone) : clock(zone) {}
  CivilClock clock;
  KindText kind;
};

LineWriter::LineWriter(const Widths& widths, Zone zone) : widths_(widths), state_(std::make_unique<State>(zone)) {}
// Defined here because destroying the unique_ptr needs the complete State, which the header only
// declares.
LineWriter::~LineWriter() = default;

void LineWriter::append(std::string& line, Rev rev, std::int64_t wall_time, std::string_view author,
                        std::size_t author_chars, const RowKind& kind, std::uint64_t touched,
                        const std::vector<std::string>& tags, std::string_view label) {
  // May point into the state's buffer, so the kind formatter must not be called again before this
  // text has been appended below.
  const std::string_view kind_text = state_->kind.of(kind);
  // "r", rev, 2, time (up to 20), 2, author, 2, kind, 2, count, 6, 2, tags, 2, label, line feed;
  // room for the line at once, doubling as the text grows, as a block of
  // many lines does.
  const std::size_t most =
      widths_.rev + widths_.author + widths_.kind + widths_.count + widths_.tag + author.size() + label.size() + 48;
  // Doubling keeps a block of many lines from being reallocated for each one: with capacity 1000,
  // size 950 and 100 bytes wanted, it reserves 2000 rather than 1050. This affects speed alone, as
  // the string still grows by itself when appended to.
  if (line.capacity() < line.size() + most) {
    line.reserve(std::max(line.size() + most, line.capacity() * 2));
  }
  line.push_back('r');
  append_padded_number(line, rev, widths_.rev, false);
  line += "  ";
  state_->clock.append(line, wall_time);
  line += "  ";
  line += author;
  // Padding counts characters, not bytes, so `author_chars` must be the scalar count of this same
  // author.
  pad_to(line, author_chars, widths_.author);
  line += "  ";
  line += kind_text;
  pad_to(line, kind_text.size(), widths_.kind);
  line += "  ";
  append_padded_number(line, touched, widths_.count, true);
  // Both spellings are eight characters long, so singular and plural rows stay aligned.
  line += touched == 1 ? " name   " : " names  ";
  // Width zero means that no measured row had tags, and the column and its gap are left out.
  // Otherwise a row without tags gets blanks over the full width.
  if (widths_.tag > 0) {
    // An offset rather than a pointer, since appending the cell may move the string's storage.
    const std::size_t start = line.size();
    append_tag_cell(line, tags);
    pad_to(line, scalar_count(std::string_view(line).substr(start)), widths_.tag);
    line += "  ";
  }
  line += label;
  line.push_back('\n');
}

void append_json_line(std::string& out, Rev rev, const RowKind& kind, std::int64_t wall_time, std::string_view author,
                      std::optional<std::string_view> id, std::string_view label, std::string_view touched,
                      const std::vector<std::string>& tags, const Digest& digest) {
  namespace lex = loomstave_json::lex;
  std::array<char, 24> number{};
  const auto put_number = [&](std::uint64_t n) {
    const auto end = std::to_chars(number.data(), number.data() + number.size(), n).ptr;
    out.append(number.data(), static_cast<std::size_t>(end - number.data()));
  };
  out += "{\"rev\":";
  put_number(rev);
  // Stays empty for an edit, which makes the "of" member null.
  std::optional<Rev> of;
  if (const auto* undo = kind.get_if<RowKind::Undo>()) {
    out += ",\"kind\":\"undo\"";
    of = undo->of;
  } else if (const auto* redo = kind.get_if<RowKind::Redo>()) {
    out += ",\"kind\":\"redo\"";
    of = redo->of;
  } else {
    out += ",\"kind\":\"edit\"";
  }
  out += ",\"of\":";
  if (of) {
    put_number(*of);
  } else {
    out += "null";
  }
  out += ",\"wall_time\":";
  // Cast back to unsigned to restore the stored value: -1 is written as 18446744073709551615.
  put_number(static_cast<std::uint64_t>(wall_time));
  out += ",\"time\":";
  out += '"';
  // On failure nothing was appended, so the last character is still the opening quote; it is
  // overwritten with "n" to start an unquoted null.
  if (!append_rfc3339_utc(out, wall_time)) {
    out.back() = 'n';
    out += "ull";
  } else {
    out += '"';
  }
  out += ",\"author\":{\"name\":";
  lex::append_string_literal(out, author);
  out += ",\"id\":";
  if (id) {
    lex::append_string_literal(out, *id);
  } else {
    out += "null";
  }
  out += "},\"label\":";
  lex::append_string_literal(out, label);
  out += ",\"touched\":";
  // Inserted as it stands, without escaping, so the caller must pass complete JSON array text.
  out += touched;
  out += ",\"tags\":[";
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out += ',';
    lex::append_string_literal(out, tags[i]);
  }
  out += "],\"digest\":\"";
  digest.append_to(out);
  out += "\"}\n";
}

std::vector<std::string> lines(const std::vector<Row>& rows, Zone zone) {
  // First pass: the widths, each author's counted once.
  Widths widths;
  std::vector<std::uint32_t> author_chars;
  author_chars.reserve(rows.size());
  for (const Row& r : rows) {
    const std::size_t chars = scalar_count(r.written.author);
    // Capped before narrowing, so that an enormous count cannot wrap round to a small one.
    author_chars.push_back(static_cast<std::uint32_t>(std::min<std::size_t>(chars, UINT32_MAX)));
    widths.widen(r.rev, chars, r.written.kind, r.touched);
    widths.widen_tags(r.tags);
  }

  std::vector<std::string> out;
  out.reserve(rows.size());
  // Made only after the first pass, because the writer keeps its own copy of the widths and would
  // not see later widening.
  LineWriter writer(widths, zone);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    std::string line;
    writer.append(line, r.rev, r.written.wall_time, r.written.author, author_chars[i], r.written.kind, r.touched,
                  r.tags, r.label);
    // The writer ends each line with a line feed, which these lines are returned without.
    line.pop_back();
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace loomstave_store::history
