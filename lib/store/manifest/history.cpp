#include "store/manifest/history.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>

#include "store/text.hpp"

namespace loomstave_store::history {

namespace {

constexpr std::int64_t kEarliest = -377705023201000;
constexpr std::int64_t kLatest = 253402207200000;

std::size_t digits(std::uint64_t n) {
  std::size_t count = 1;
  while (n >= 10) {
    n /= 10;
    ++count;
  }
  return count;
}

void pad_to(std::string& out, std::size_t have, std::size_t width) {
  if (have < width) {
    out.append(width - have, ' ');
  }
}

// The year as at least four digits, a negative one as "-" and four digits.
void append_year(std::string& out, long long year) {
  if (year < 0) {
    out.push_back('-');
  }
  const auto magnitude = static_cast<unsigned long long>(year < 0 ? -year : year);
  std::array<char, 24> text{};
  const auto end = std::to_chars(text.data(), text.data() + text.size(), magnitude).ptr;
  const auto count = static_cast<std::size_t>(end - text.data());
  if (count < 4) {
    out.append(4 - count, '0');
  }
  out.append(text.data(), count);
}

// The civil time of a wall time, or false when the C library cannot give it.
bool civil(std::int64_t wall_time, Zone zone, std::tm& tm) {
  // The second that holds the instant: floor division, so a negative
  // remainder moves the second toward the past.
  std::int64_t seconds = wall_time / 1000;
  if (wall_time % 1000 < 0) {
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  return zone.is_local() ? localtime_r(&t, &tm) != nullptr : gmtime_r(&t, &tm) != nullptr;
}

void append_log_time(std::string& out, const std::tm& tm);

// Days since 1970-01-01 of a proleptic Gregorian date, and back (month 1-12).
constexpr std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yoe = static_cast<unsigned>(year - era * 400);
  const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The broken-down fields the log shows (year, month, day, hour, minute,
// second) of a count of seconds since 1970-01-01 00:00:00 of a civil clock.
void civil_from_seconds(std::int64_t seconds, std::tm& tm) noexcept {
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = static_cast<int>(month - 1);
  tm.tm_mday = static_cast<int>(day);
  tm.tm_hour = static_cast<int>(rest / 3600);
  tm.tm_min = static_cast<int>(rest / 60 % 60);
  tm.tm_sec = static_cast<int>(rest % 60);
}

// How far the civil clock of `tm` stands from the instant `second`: the
// zone's offset, and in a zone that counts leap seconds, those too. None
// during a leap second itself, which no offset describes.
std::optional<std::int64_t> clock_offset(std::int64_t second, const std::tm& tm) noexcept {
  if (tm.tm_sec < 0 || tm.tm_sec > 59 || tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_hour < 0 || tm.tm_hour > 23 ||
      tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31) {
    return std::nullopt;
  }
  const std::int64_t days = days_from_civil(static_cast<std::int64_t>(tm.tm_year) + 1900,
                                            static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday));
  const std::int64_t local = days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  return local - second;
}

// The log's own pattern, written without strftime: this runs once per line.
// Consecutive rows often fall in the same second, which is converted once.
// The C library's conversion is only asked at the ends of hour-long windows:
// when the clock's offset from the instant is the same at both ends, every
// second between is converted by that offset alone (an offset change that
// reverts within the hour would go unseen; zones do not have those). At
// offset zero there is no zone to ask.
class Clock {
 public:
  explicit Clock(Zone zone) : zone_(zone) {}

  void append(std::string& out, std::int64_t wall_time) {
    if (wall_time < kEarliest || wall_time > kLatest) {
      return;
    }
    std::int64_t second = wall_time / 1000;
    if (wall_time % 1000 < 0) {
      --second;
    }
    if (!cached_ || second != second_) {
      text_.clear();
      std::tm tm{};
      if (convert(second, tm)) {
        append_log_time(text_, tm);
      }
      second_ = second;
      cached_ = true;
    }
    out += text_;
  }

 private:
  static constexpr std::int64_t kWindow = 3600;

  bool convert(std::int64_t second, std::tm& tm) {
    if (!zone_.is_local() || (windowed_ && second >= window_from_ && second <= window_to_)) {
      civil_from_seconds(second + (zone_.is_local() ? offset_ : 0), tm);
      return true;
    }
    if (!civil(second * 1000, zone_, tm)) {
      return false;
    }
    windowed_ = false;
    const auto here = clock_offset(second, tm);
    std::tm later{};
    if (here && civil((second + kWindow) * 1000, zone_, later)) {
      const auto there = clock_offset(second + kWindow, later);
      if (there && *there == *here) {
        windowed_ = true;
        window_from_ = second;
        window_to_ = second + kWindow;
        offset_ = *here;
      }
    }
    return true;
  }

  Zone zone_;
  bool cached_ = false;
  std::int64_t second_ = 0;
  std::string text_;
  bool windowed_ = false;
  std::int64_t window_from_ = 0;
  std::int64_t window_to_ = 0;
  std::int64_t offset_ = 0;
};

// The kind column's text, formatted into a reused buffer.
class KindText {
 public:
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
    std::memcpy(buffer_.data(), word, 9);
    const auto end = std::to_chars(buffer_.data() + 9, buffer_.data() + buffer_.size(), of).ptr;
    return {buffer_.data(), static_cast<std::size_t>(end - buffer_.data())};
  }

 private:
  std::array<char, 32> buffer_{};
};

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

void append_log_time(std::string& out, const std::tm& tm) {
  const long long year = static_cast<long long>(tm.tm_year) + 1900;
  if (year < 0 || year > 9999) {
    append_year(out, year);
  } else {
    const auto y = static_cast<unsigned>(year);
    const char digits_of[4] = {static_cast<char>('0' + y / 1000), static_cast<char>('0' + y / 100 % 10),
                               static_cast<char>('0' + y / 10 % 10), static_cast<char>('0' + y % 10)};
    out.append(digits_of, 4);
  }
  // "-MM-DD HH:MM:SS", written into place at once.
  char rest[15];
  const auto two = [](char* at, int value) {
    at[0] = static_cast<char>('0' + value / 10);
    at[1] = static_cast<char>('0' + value % 10);
  };
  rest[0] = '-';
  two(rest + 1, tm.tm_mon + 1);
  rest[3] = '-';
  two(rest + 4, tm.tm_mday);
  rest[6] = ' ';
  two(rest + 7, tm.tm_hour);
  rest[9] = ':';
  two(rest + 10, tm.tm_min);
  rest[12] = ':';
  two(rest + 13, tm.tm_sec);
  out.append(rest, sizeof rest);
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

Zone Zone::local() {
  // glibc resolves TZ, else /etc/localtime, and reads an unknown or missing
  // zone as UTC, which is the fallback wanted here.
  tzset();
  return Zone(true);
}

std::string written_as(std::int64_t wall_time, Zone zone, std::string_view pattern) {
  if (wall_time < kEarliest || wall_time > kLatest) {
    return {};
  }
  std::tm tm{};
  if (!civil(wall_time, zone, tm)) {
    return {};
  }
  // glibc's %Y does not pad years below 1000, so the year is written here and
  // the rest of the pattern left to strftime.
  std::string format;
  format.reserve(pattern.size() + 8);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 'Y') {
        append_year(format, static_cast<long long>(tm.tm_year) + 1900);
      } else {
        format.push_back('%');
        format.push_back(pattern[i + 1]);
      }
      ++i;
    } else {
      format.push_back(pattern[i]);
    }
  }
  if (format.empty()) {
    return {};
  }
  // strftime gives 0 both for an empty result and for a buffer too small;
  // grow a few times, then take the result as empty.
  std::string out(format.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 6; ++attempt) {
    const std::size_t n = std::strftime(out.data(), out.size(), format.c_str(), &tm);
    if (n > 0) {
      out.resize(n);
      return out;
    }
    out.resize(out.size() * 4);
  }
  return {};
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

void Widths::merge(const Widths& other) {
  rev = std::max(rev, other.rev);
  author = std::max(author, other.author);
  kind = std::max(kind, other.kind);
  count = std::max(count, other.count);
  tag = std::max(tag, other.tag);
}

struct LineWriter::State {
  explicit State(Zone zone) : clock(zone) {}
  Clock clock;
  KindText kind;
};

LineWriter::LineWriter(const Widths& widths, Zone zone) : widths_(widths), state_(std::make_unique<State>(zone)) {}
LineWriter::~LineWriter() = default;

void LineWriter::append(std::string& line, Rev rev, std::int64_t wall_time, std::string_view author,
                        std::size_t author_chars, const RowKind& kind, std::uint64_t touched,
                        const std::vector<std::string>& tags, std::string_view label) {
  const std::string_view kind_text = state_->kind.of(kind);
  // "r", rev, 2, time (up to 20), 2, author, 2, kind, 2, count, 6, 2, tags, 2, label, line feed;
  // room for the line at once, doubling as the text grows, as a block of
  // many lines does.
  const std::size_t most =
      widths_.rev + widths_.author + widths_.kind + widths_.count + widths_.tag + author.size() + label.size() + 48;
  if (line.capacity() < line.size() + most) {
    line.reserve(std::max(line.size() + most, line.capacity() * 2));
  }
  line.push_back('r');
  append_padded_number(line, rev, widths_.rev, false);
  line += "  ";
  state_->clock.append(line, wall_time);
  line += "  ";
  line += author;
  pad_to(line, author_chars, widths_.author);
  line += "  ";
  line += kind_text;
  pad_to(line, kind_text.size(), widths_.kind);
  line += "  ";
  append_padded_number(line, touched, widths_.count, true);
  line += touched == 1 ? " name   " : " names  ";
  if (widths_.tag > 0) {
    const std::size_t start = line.size();
    append_tag_cell(line, tags);
    pad_to(line, scalar_count(std::string_view(line).substr(start)), widths_.tag);
    line += "  ";
  }
  line += label;
  line.push_back('\n');
}

std::vector<std::string> lines(const std::vector<Row>& rows, Zone zone) {
  // First pass: the widths, each author's counted once.
  Widths widths;
  std::vector<std::uint32_t> author_chars;
  author_chars.reserve(rows.size());
  for (const Row& r : rows) {
    const std::size_t chars = scalar_count(r.written.author);
    author_chars.push_back(static_cast<std::uint32_t>(std::min<std::size_t>(chars, UINT32_MAX)));
    widths.widen(r.rev, chars, r.written.kind, r.touched);
    widths.widen_tags(r.tags);
  }

  std::vector<std::string> out;
  out.reserve(rows.size());
  LineWriter writer(widths, zone);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    std::string line;
    writer.append(line, r.rev, r.written.wall_time, r.written.author, author_chars[i], r.written.kind, r.touched,
                  r.tags, r.label);
    line.pop_back();
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace loomstave_store::history
