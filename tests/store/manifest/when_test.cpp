// The times a user names for the log's --since and --until: the span each
// text names at its precision, in UTC, at an explicit offset and in the local
// zone across its changes of offset. The C library's timegm and mktime are
// the oracle for the instants.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "store/manifest/civil_time.hpp"

namespace {

namespace history = loomstave_store::history;
using history::When;

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;

// Sets TZ for the scope of a test and restores it afterwards.
class Tz {
 public:
  explicit Tz(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~Tz() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  Tz(const Tz&) = delete;
  Tz& operator=(const Tz&) = delete;

 private:
  std::optional<std::string> saved_;
};

std::tm fields(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return tm;
}

// Milliseconds since the epoch of a UTC clock reading, by the C library.
std::int64_t utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int millis = 0) {
  std::tm tm = fields(year, month, day, hour, minute, second);
  return static_cast<std::int64_t>(timegm(&tm)) * 1000 + millis;
}

// The same of a local clock reading (TZ's), by the C library.
std::int64_t local(int year, int month, int day, int hour = 0, int minute = 0) {
  std::tm tm = fields(year, month, day, hour, minute, 0);
  return static_cast<std::int64_t>(std::mktime(&tm)) * 1000;
}

TEST(ParseWhen, SpansAtTheirPrecisionInUtcAndAtAnOffset) {
  // A local zone far from UTC, which must not leak into the UTC reading.
  Tz tz("America/New_York");
  const std::int64_t day = utc(2024, 3, 5);
  const std::int64_t minute = utc(2024, 3, 5, 9, 30);
  const std::int64_t second = utc(2024, 3, 5, 9, 30, 15);
  struct Case {
    std::string text;
    When when;
  };
  const std::vector<Case> cases = {
      {"2024-03-05", {day, day + kDay - 1}},
      {"2024-03-05Z", {day, day + kDay - 1}},
      {"2024-03-05T09:30", {minute, minute + kMinute - 1}},
      {"2024-03-05 09:30", {minute, minute + kMinute - 1}},
      {"2024-03-05T09:30Z", {minute, minute + kMinute - 1}},
      {"2024-03-05T09:30:15", {second, second + 999}},
      {"2024-03-05T09:30:15.5", {second + 500, second + 599}},
      {"2024-03-05T09:30:15.05", {second + 50, second + 59}},
      {"2024-03-05T09:30:15.123", {second + 123, second + 123}},
      {"2024-03-05T09:30:15.000Z", {second, second}},
      // Offsets east and west, in each spelling.
      {"2024-03-05T11:30+02:00", {minute, minute + kMinute - 1}},
      {"2024-03-05T11:30+0200", {minute, minute + kMinute - 1}},
      {"2024-03-05T11:30+02", {minute, minute + kMinute - 1}},
      {"2024-03-05T04:00-05:30", {minute, minute + kMinute - 1}},
      {"2024-03-05T09:30-00:00", {minute, minute + kMinute - 1}},
      {"2024-03-05T09:30:15.5+00:00", {second + 500, second + 599}},
      // A date at an offset is that day of that clock.
      {"2024-03-05+14:00", {day - 14 * kHour, day - 14 * kHour + kDay - 1}},
      {"2024-03-05-09:30", {day + 9 * kHour + 30 * kMinute, day + 9 * kHour + 30 * kMinute + kDay - 1}},
      // An offset that moves the day across midnight and a year across its end.
      {"2024-01-01T00:30+01:00", {utc(2023, 12, 31, 23, 30), utc(2023, 12, 31, 23, 30) + kMinute - 1}},
      // Leap days, the ends of months and years, before the epoch, the range's ends.
      {"2024-02-29", {utc(2024, 2, 29), utc(2024, 3, 1) - 1}},
      {"2000-02-29", {utc(2000, 2, 29), utc(2000, 3, 1) - 1}},
      {"2024-12-31T23:59:59.999", {utc(2025, 1, 1) - 1, utc(2025, 1, 1) - 1}},
      {"1969-12-31T23:59:59.999Z", {-1, -1}},
      {"1969-12-31", {-kDay, -1}},
      {"0000-01-01", {utc(0, 1, 1), utc(0, 1, 2) - 1}},
      {"9999-12-31", {utc(9999, 12, 31), utc(9999, 12, 31) + kDay - 1}},
  };
  for (const Case& c : cases) {
    const auto when = history::parse_when(c.text, history::Zone::utc());
    ASSERT_TRUE(when) << c.text;
    EXPECT_EQ(*when, c.when) << c.text << ": " << when->from << ".." << when->to;
  }
  // The same texts with an offset or Z read alike in the local zone.
  for (const Case& c : cases) {
    if (c.text.find_first_of("Z+", 10) == std::string::npos && c.text.find('-', 10) == std::string::npos) continue;
    EXPECT_EQ(history::parse_when(c.text, history::Zone::local()), c.when) << c.text;
  }
}

TEST(ParseWhen, RefusesWhatIsNoTimeOrNoRealDate) {
  const std::vector<std::string> invalid = {
      "",
      "2024",
      "2024-03",
      "2024-3-05",
      "2024-03-5",
      "24-03-05",
      "12024-03-05",
      "-2024-03-05",
      "2024/03/05",
      "20240305",
      " 2024-03-05",
      // No such day.
      "2023-02-29",
      "1900-02-29",
      "2024-04-31",
      "2024-13-01",
      "2024-00-10",
      "2024-03-00",
      "2024-03-32",
      // No such clock reading.
      "2024-03-05T24:00",
      "2024-03-05T23:60",
      "2024-03-05T23:59:60",
      "2024-03-05T9:30",
      "2024-03-05T09",
      "2024-03-05T",
      "2024-03-05T09:",
      "2024-03-05T09:30:",
      "2024-03-05T09:30:1",
      "2024-03-05T09:30:00.",
      "2024-03-05T09:30:00.1234",
      "2024-03-05T09:30:00,5",
      "2024-03-05T09:30.5",
      "2024-03-05T09h30",
      // No such offset.
      "2024-03-05T09:30+24:00",
      "2024-03-05T09:30+05:60",
      "2024-03-05T09:30+5",
      "2024-03-05T09:30+053",
      "2024-03-05T09:30+05:3",
      "2024-03-05T09:30+05:30:00",
      "2024-03-05T09:30+05-30",
      "2024-03-05T09:30 +01:00",
      "2024-03-05T09:30UTC",
      "2024-03-05T09:30ZZ",
      "2024-03-05T09:30Z+01",
      // Trailing junk.
      "2024-03-05x",
      "2024-03-05 ",
      "2024-03-05T09:30 ",
      "2024-03-05T09:30Z ",
      "2024-03-05T09:30:00+0530x",
      std::string("2024-03-05\0", 11),
  };
  for (const std::string& text : invalid) {
    EXPECT_FALSE(history::parse_when(text, history::Zone::utc())) << text;
    EXPECT_FALSE(history::parse_when(text, history::Zone::local())) << text;
  }
}

// Without Z or an offset the clock is the local zone's, whose days are not
// all 24 hours long.
TEST(ParseWhen, LocalTimeAcrossChangesOfOffset) {
  struct Case {
    const char* text;
    std::int64_t from;  // by mktime
    std::int64_t length;
  };
  const auto check = [](const std::vector<Case>& cases) {
    const history::Zone zone = history::Zone::local();
    for (const Case& c : cases) {
      const auto when = history::parse_when(c.text, zone);
      ASSERT_TRUE(when) << c.text;
      EXPECT_EQ(when->from, c.from) << c.text;
      EXPECT_EQ(when->to - when->from + 1, c.length) << c.text;
    }
  };
  {
    Tz tz("Europe/Berlin");
    check({
        {"2024-03-05", local(2024, 3, 5), kDay},
        {"2024-03-31", local(2024, 3, 31), 23 * kHour},
        {"2024-10-27", local(2024, 10, 27), 25 * kHour},
        {"2024-07-01T12:00", local(2024, 7, 1, 12), kMinute},
        {"2024-03-31T03:00", local(2024, 3, 31, 3), kMinute},
    });
    // The same spans in UTC; a clock reading the change skips is read at
    // the offset before it; an explicit offset is not the zone's.
    const auto zone = history::Zone::local();
    EXPECT_EQ(history::parse_when("2024-03-31", zone), (When{utc(2024, 3, 30, 23), utc(2024, 3, 31, 22) - 1}));
    EXPECT_EQ(history::parse_when("2024-10-27", zone), (When{utc(2024, 10, 26, 22), utc(2024, 10, 27, 23) - 1}));
    EXPECT_EQ(history::parse_when("2024-03-31T02:30", zone),
              (When{utc(2024, 3, 31, 1, 30), utc(2024, 3, 31, 1, 30) + kMinute - 1}));
    EXPECT_EQ(history::parse_when("2024-07-01T12:00Z", zone),
              (When{utc(2024, 7, 1, 12), utc(2024, 7, 1, 12) + kMinute - 1}));
  }
  {
    // West of Greenwich the offsets are negative.
    Tz tz("America/New_York");
    check({
        {"2024-03-10", local(2024, 3, 10), 23 * kHour},
        {"2024-11-03", local(2024, 11, 3), 25 * kHour},
        {"2024-07-04T18:45", local(2024, 7, 4, 18, 45), kMinute},
    });
    EXPECT_EQ(history::parse_when("2024-03-10T02:30", history::Zone::local()),
              (When{utc(2024, 3, 10, 7, 30), utc(2024, 3, 10, 7, 30) + kMinute - 1}));
  }
  {
    // Where the clock skips midnight itself, the day starts at the first
    // instant it has (01:00 at -02:00), not an hour into the day before.
    Tz tz("America/Sao_Paulo");
    EXPECT_EQ(history::parse_when("2018-11-04", history::Zone::local()),
              (When{utc(2018, 11, 4, 3), utc(2018, 11, 5, 2) - 1}));
  }
}

}  // namespace
