// Civil time: the clock of a zone as the log shows it, from the wall times of
// rows (milliseconds since the Unix epoch). The C library's conversions are
// asked as seldom as they can be: the log converts every row's time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace loomstave_store::history {

// The time zone of civil times: the process's local zone (TZ, else
// /etc/localtime, as the C library resolves them; a zone that cannot be
// determined reads as offset zero), or offset zero itself.
class Zone {
 public:
  // Looks the local zone up (tzset) once.
  static Zone local();
  static Zone utc() { return Zone(false); }
  [[nodiscard]] bool is_local() const noexcept { return local_; }

 private:
  explicit Zone(bool local) : local_(local) {}
  bool local_;
};

// The range of wall times a civil time is given for (about the years -9999
// to 9999); outside it the text is empty.
inline constexpr std::int64_t kEarliest = -377705023201000;
inline constexpr std::int64_t kLatest = 253402207200000;

// The civil time of `wall_time` (ms since the epoch) in `zone`, formatted
// with the strftime-style `pattern`. %Y is written with at least four digits,
// a negative year as "-" and four digits. Wall times outside
// [kEarliest, kLatest] give the empty text. Sub-second parts are dropped
// toward the past: -1500 ms is 1969-12-31 23:59:58 at offset zero.
std::string written_as(std::int64_t wall_time, Zone zone, std::string_view pattern);

// The instant in RFC 3339 at offset zero with milliseconds
// ("2024-03-05T09:25:48.000Z"); empty outside the years 0000 to 9999.
std::string rfc3339_utc(std::int64_t wall_time);
// The same appended to `out`, digit by digit (it runs once per line of a
// JSON log); false, and nothing appended, outside those years.
bool append_rfc3339_utc(std::string& out, std::int64_t wall_time);

// The log's own pattern, "%Y-%m-%d %H:%M:%S", appended without strftime:
// this runs once per line. Consecutive rows often fall in the same second,
// which is converted once. The C library's conversion is only asked at the
// ends of hour-long windows: when the clock's offset from the instant is the
// same at both ends, every second between is converted by that offset alone
// (an offset change that reverts within the hour would go unseen; zones do
// not have those). At offset zero there is no zone to ask. One per thread.
class CivilClock {
 public:
  explicit CivilClock(Zone zone) : zone_(zone) {}

  // Appends the time of the wall time (nothing outside [kEarliest, kLatest]).
  void append(std::string& out, std::int64_t wall_time);

 private:
  struct Fields;
  bool convert(std::int64_t second, Fields& fields);

  Zone zone_;
  bool cached_ = false;
  std::int64_t second_ = 0;
  std::string text_;
  bool windowed_ = false;
  std::int64_t window_from_ = 0;
  std::int64_t window_to_ = 0;
  std::int64_t offset_ = 0;
};

// A span of time a user names, as instants in milliseconds since the epoch,
// both ends inclusive.
struct When {
  std::int64_t from = 0;
  std::int64_t to = 0;
  friend bool operator==(const When&, const When&) = default;
};

// Reads an ISO 8601 date or date and time: YYYY-MM-DD, then optionally T (or
// a space) and HH:MM, HH:MM:SS or HH:MM:SS.fff (one to three digits of a
// second), then optionally Z or an offset ±HH:MM, ±HHMM or ±HH. Without Z or
// an offset the clock is `zone`'s. The span is what the text names at its
// precision: a date, the whole day (to the last millisecond before the next
// day's midnight in that clock); HH:MM, the minute; and so on. Nothing when
// the text is not such a time or names no real date (2023-02-29).
[[nodiscard]] std::optional<When> parse_when(std::string_view text, Zone zone);

}  // namespace loomstave_store::history
