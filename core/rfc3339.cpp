/*
 * Converts between system clock times, whole seconds plus nanoseconds, and RFC 3339 text.
 * Formatting splits a time into days and second of day, turns the days into a calendar date and
 * writes the digits into a fixed buffer. Parsing reads the fields left to right through a Cursor,
 * checks their ranges, and adds up the seconds before taking off the zone offset. Both directions
 * round down rather than toward zero, so times before 1970 keep non-negative nanoseconds and clock
 * fields.
 */
#include "core/rfc3339.hpp"

#include <array>
#include <cstddef>

namespace quillet::core {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Proleptic Gregorian calendar on 64-bit day counts, so that any time a file
// system reports, however far from the epoch, converts without overflow
// (after Howard Hinnant's civil_from_days / days_from_civil).
CivilDate civil_from_days(std::int64_t days) {
  // Moves the zero day from 1970-01-01 to 0000-03-01. With years that start in March the leap day
  // comes last, so it never shifts the months before it.
  days += 719'468;
  // C++ division truncates toward zero; the subtraction turns that into rounding down. Day -1
  // gives era -1 and day_of_era 146096, so day_of_era is never negative and the cast to unsigned
  // is exact.
  const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const auto day_of_era = static_cast<std::uint64_t>(days - era * 146'097);
  // Takes out the leap days so that a plain division by 365 works. On the last day of an era,
  // 146096 - 100 + 4 - 1 = 145999, which gives year 399; without the last term it would be 400.
  const std::uint64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const std::uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Months count from March = 0. Day 306 gives mp = 1532 / 153 = 10, day = 306 - 306 + 1 = 1 and
  // month = 10 - 9 = 1: the first of January.
  const std::uint64_t mp = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<unsigned>(day_of_year - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next calendar year.
  const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Inverse of civil_from_days, with the same March-based year. For 1970-01-01 the year becomes
  // 1969, era 4, year_of_era 369 and day_of_year 306; day_of_era is then 135080, and 584388 +
  // 135080 - 719468 = 0.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<std::uint64_t>(year - era * 400);
  const std::uint64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::uint64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146'097 + static_cast<std::int64_t>(day_of_era) - 719'468;
}

bool is_leap_year(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The month indexes the table unchecked, so it must already be 1 to 12; parse_rfc3339 tests the
// month before it asks for the day limit.
unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Reads fixed-width decimal fields from left to right.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // Moves on only when all `count` characters are digits. After a failure the position is
  // unchanged, but `value` may hold a partial number. at_ never exceeds the size, so the
  // subtraction cannot wrap.
  bool digits(std::size_t count, unsigned& value) {
    if (text_.size() - at_ < count) return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[at_ + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    at_ += count;
    return true;
  }
  bool is_digit() const { return at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9'; }
  bool take(char c) {
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool take_any(std::string_view chars, char& taken) {
    if (at_ >= text_.size() || chars.find(text_[at_]) == std::string_view::npos) return false;
    taken = text_[at_++];
    return true;
  }
  bool done() const { return at_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

UnixTime to_unix_time(std::chrono::system_clock::time_point at) {
  // Integer division on the tick count: converting the floored seconds back
  // to ticks would overflow at the clock's lower end.
  const std::int64_t ticks =
      std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  // Division and remainder truncate toward zero, hence the correction below: one nanosecond before
  // the epoch gives 0 and -1, which becomes -1 second and 999'999'999 nanoseconds.
  std::int64_t seconds = ticks / std::int64_t{kNanosPerSecond};
  std::int64_t nanos = ticks % std::int64_t{kNanosPerSecond};
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  return {seconds, static_cast<std::uint32_t>(nanos)};
}

std::optional<std::string> format_rfc3339(UnixTime at) {
  if (at.nanos >= kNanosPerSecond) return std::nullopt;
  std::int64_t days = at.seconds / kSecondsPerDay;
  std::int64_t second_of_day = at.seconds % kSecondsPerDay;
  // Same rounding down for days: second -1 becomes day -1 and second 86'399, which prints as
  // 1969-12-31T23:59:59Z.
  if (second_of_day < 0) {
    second_of_day += kSecondsPerDay;
    --days;
  }
  const CivilDate date = civil_from_days(days);
  if (date.year < 0 || date.year > 9999) return std::nullopt;
  // Written digit by digit: this runs for every entry of every listing.
  const auto hour = static_cast<unsigned>(second_of_day / 3600);
  const auto minute = static_cast<unsigned>(second_of_day / 60 % 60);
  const auto second = static_cast<unsigned>(second_of_day % 60);
  // Exactly the longest form: 19 characters for date and time, the point, nine digits and "Z".
  // There is no terminating zero; the result is built from the pointer range.
  std::array<char, 30> out{};  // "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ"
  char* end = out.data();
  // Fills the field from its last digit backwards, which pads with zeros on the left. Digits
  // beyond `width` would be lost, so the range checks above have to come first.
  const auto put = [&end](unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i) {
      end[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    end += width;
  };
  put(static_cast<unsigned>(date.year), 4);
  *end++ = '-';
  put(date.month, 2);
  *end++ = '-';
  put(date.day, 2);
  *end++ = 'T';
  put(hour, 2);
  *end++ = ':';
  put(minute, 2);
  *end++ = ':';
  put(second, 2);
  if (at.nanos != 0) {
    *end++ = '.';
    put(at.nanos, 9);
    while (end[-1] == '0') --end;  // a non-zero fraction never ends up empty
  }
  *end++ = 'Z';
  return std::string(out.data(), end);
}

std::optional<std::string> format_rfc3339(std::chrono::system_clock::time_point at) {
  return format_rfc3339(to_unix_time(at));
}

std::string format_rfc3339_or_empty(std::chrono::system_clock::time_point at) {
  return format_rfc3339(at).value_or(std::string());
}

std::string now_rfc3339() { return format_rfc3339_or_empty(std::chrono::system_clock::now()); }

std::expected<UnixTime, std::string> parse_rfc3339(std::string_view text) {
  Cursor in(text);
  unsigned year, month, day, hour, minute, second;
  char separator;
  if (!in.digits(4, year)) return std::unexpected("expected a four-digit year");
  if (!in.take('-') || !in.digits(2, month)) return std::unexpected("expected \"-\" and a two-digit month");
  if (month < 1 || month > 12) return std::unexpected("month out of range");
  if (!in.take('-') || !in.digits(2, day)) return std::unexpected("expected \"-\" and a two-digit day");
  if (day < 1 || day > days_in_month(year, month)) return std::unexpected("day out of range");
  if (!in.take_any("Tt ", separator)) return std::unexpected("expected \"T\" between date and time");
  if (!in.digits(2, hour)) return std::unexpected("expected a two-digit hour");
  if (!in.take(':') || !in.digits(2, minute)) return std::unexpected("expected \":\" and two-digit minutes");
  if (!in.take(':') || !in.digits(2, second)) return std::unexpected("expected \":\" and two-digit seconds");
  // 60 is a leap second; it counts as the first second of the next minute.
  if (hour > 23 || minute > 59 || second > 60) return std::unexpected("time of day out of range");

  std::uint32_t nanos = 0;
  if (in.take('.')) {
    if (!in.is_digit()) return std::unexpected("expected digits after \".\"");
    // The scale shrinks by ten before each digit is added: ".25" adds 2 * 100'000'000 and 5 *
    // 10'000'000. Later digits are cut off, not rounded, so nanos stays below one second.
    std::uint32_t scale = kNanosPerSecond;
    unsigned digit;
    while (in.is_digit()) {
      in.digits(1, digit);
      scale /= 10;  // digits past the ninth reach 0 and are dropped
      nanos += digit * scale;
    }
  }

  std::int64_t offset_seconds = 0;
  char sign;
  if (in.take_any("Zz", sign)) {
    // UTC
  } else if (in.take_any("+-", sign)) {
    unsigned offset_hours, offset_minutes;
    if (!in.digits(2, offset_hours) || !in.take(':') || !in.digits(2, offset_minutes)) {
      return std::unexpected("expected an offset of the form \"+hh:mm\"");
    }
    if (offset_hours > 23 || offset_minutes > 59) return std::unexpected("offset out of range");
    // The offset is how far local time is ahead of UTC, so it is subtracted at the end: 09:08 at
    // +02:00 is 07:08 UTC. This can carry a time out of the years 0 to 9999, which format_rfc3339
    // then refuses.
    offset_seconds = std::int64_t{offset_hours} * 3600 + std::int64_t{offset_minutes} * 60;
    if (sign == '-') offset_seconds = -offset_seconds;
  } else {
    return std::unexpected("expected \"Z\" or an offset");
  }
  if (!in.done()) return std::unexpected("unexpected text after the time");

  const std::int64_t local =
      days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return UnixTime{local - offset_seconds, nanos};
}

}  // namespace quillet::core
