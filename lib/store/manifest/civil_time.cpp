#include "store/manifest/civil_time.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <optional>

#include <fmt/format.h>

namespace loomstave_store::history {

namespace {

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

constexpr std::int64_t kWindow = 3600;

}  // namespace

struct CivilClock::Fields {
  std::tm tm{};
};

void CivilClock::append(std::string& out, std::int64_t wall_time) {
  if (wall_time < kEarliest || wall_time > kLatest) {
    return;
  }
  std::int64_t second = wall_time / 1000;
  if (wall_time % 1000 < 0) {
    --second;
  }
  if (!cached_ || second != second_) {
    text_.clear();
    Fields fields;
    if (convert(second, fields)) {
      append_log_time(text_, fields.tm);
    }
    second_ = second;
    cached_ = true;
  }
  out += text_;
}

bool CivilClock::convert(std::int64_t second, Fields& fields) {
  if (!zone_.is_local() || (windowed_ && second >= window_from_ && second <= window_to_)) {
    civil_from_seconds(second + (zone_.is_local() ? offset_ : 0), fields.tm);
    return true;
  }
  if (!civil(second * 1000, zone_, fields.tm)) {
    return false;
  }
  windowed_ = false;
  const auto here = clock_offset(second, fields.tm);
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

std::string rfc3339_utc(std::int64_t wall_time) {
  std::string out;
  append_rfc3339_utc(out, wall_time);
  return out;
}

bool append_rfc3339_utc(std::string& out, std::int64_t wall_time) {
  if (wall_time < kEarliest || wall_time > kLatest) {
    return false;
  }
  std::int64_t second = wall_time / 1000;
  std::int64_t millis = wall_time % 1000;
  if (millis < 0) {
    --second;
    millis += 1000;
  }
  std::tm tm{};
  civil_from_seconds(second, tm);
  const long long year = static_cast<long long>(tm.tm_year) + 1900;
  if (year < 0 || year > 9999) {
    return false;
  }
  std::array<char, 24> text{};
  const auto put = [&](std::size_t at, long long value, std::size_t digits) {
    for (std::size_t i = digits; i > 0; --i) {
      text[at + i - 1] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
  };
  put(0, year, 4);
  text[4] = '-';
  put(5, tm.tm_mon + 1, 2);
  text[7] = '-';
  put(8, tm.tm_mday, 2);
  text[10] = 'T';
  put(11, tm.tm_hour, 2);
  text[13] = ':';
  put(14, tm.tm_min, 2);
  text[16] = ':';
  put(17, tm.tm_sec, 2);
  text[19] = '.';
  put(20, millis, 3);
  text[23] = 'Z';
  out.append(text.data(), text.size());
  return true;
}

namespace {

// A run of exactly `count` decimal digits at text[at], as a number.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in(int year, int month) {
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap(year) ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// The instant (seconds) at which the local clock reads `clock` (seconds
// since 1970-01-01 00:00:00 of that clock): the zone's offset is looked up at
// a guess and the guess moved until the two agree. A clock time skipped by a
// change of offset reads as the instant of the offset before it.
std::int64_t local_instant(std::int64_t clock) {
  const auto offset_at = [](std::int64_t second) -> std::int64_t {
    std::tm tm{};
    const std::time_t t = static_cast<std::time_t>(second);
    if (localtime_r(&t, &tm) == nullptr) return 0;
    return clock_offset(second, tm).value_or(0);
  };
  std::int64_t guess = clock - offset_at(clock);
  for (int i = 0; i < 3; ++i) {
    const std::int64_t next = clock - offset_at(guess);
    if (next == guess) break;
    // A reading the change skips has no fixed point: the guesses alternate
    // between the readings at the offsets before and after the change, in
    // an order that depends on the sign of the offsets. The offset before
    // gives the later of the two instants.
    if (clock - offset_at(next) == guess) return std::max(guess, next);
    guess = next;
  }
  return guess;
}

}  // namespace

std::optional<When> parse_when(std::string_view text, Zone zone) {
  int year = 0;
  int month = 0;
  int day = 0;
  if (!digits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2, month) || text[7] != '-' ||
      !digits(text, 8, 2, day)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > days_in(year, month)) return std::nullopt;
  std::size_t at = 10;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millis = 0;
  // The length of the span named, in milliseconds; 0 for a whole day.
  std::int64_t span = 0;
  if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
    if (!digits(text, at + 1, 2, hour) || text.size() < at + 6 || text[at + 3] != ':' ||
        !digits(text, at + 4, 2, minute)) {
      return std::nullopt;
    }
    at += 6;
    span = 60'000;
    if (at < text.size() && text[at] == ':') {
      if (!digits(text, at + 1, 2, second)) return std::nullopt;
      at += 3;
      span = 1000;
      if (at < text.size() && text[at] == '.') {
        std::size_t count = 0;
        while (at + 1 + count < text.size() && count < 4 && text[at + 1 + count] >= '0' &&
               text[at + 1 + count] <= '9') {
          ++count;
        }
        if (count == 0 || count > 3 || !digits(text, at + 1, count, millis)) return std::nullopt;
        for (std::size_t k = count; k < 3; ++k) millis *= 10;
        span = count == 1 ? 100 : count == 2 ? 10 : 1;
        at += 1 + count;
      }
    }
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  }
  std::optional<std::int64_t> offset;  // seconds east of UTC, when given
  if (at < text.size()) {
    if (text[at] == 'Z' && at + 1 == text.size()) {
      offset = 0;
    } else if (text[at] == '+' || text[at] == '-') {
      int hours = 0;
      int minutes = 0;
      const std::string_view rest = text.substr(at + 1);
      const bool parsed =
          (rest.size() == 2 && digits(rest, 0, 2, hours)) ||
          (rest.size() == 4 && digits(rest, 0, 2, hours) && digits(rest, 2, 2, minutes)) ||
          (rest.size() == 5 && digits(rest, 0, 2, hours) && rest[2] == ':' && digits(rest, 3, 2, minutes));
      if (!parsed || hours > 23 || minutes > 59) return std::nullopt;
      offset = (hours * 3600 + minutes * 60) * (text[at] == '-' ? -1 : 1);
    } else {
      return std::nullopt;
    }
  }
  const auto instant = [&](std::int64_t days, std::int64_t seconds_of_day) {
    const std::int64_t clock = days * 86400 + seconds_of_day;
    if (offset) return clock - *offset;
    return zone.is_local() ? local_instant(clock) : clock;
  };
  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const std::int64_t start = instant(days, hour * 3600 + minute * 60 + second) * 1000 + millis;
  if (span == 0) return When{start, instant(days + 1, 0) * 1000 - 1};
  return When{start, start + span - 1};
}

}  // namespace loomstave_store::history
