#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillet::core {

// A point in time as whole seconds since the Unix epoch plus nanoseconds
// (0..999'999'999). Wide enough for any file time the system reports.
struct UnixTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  friend auto operator<=>(const UnixTime&, const UnixTime&) = default;
};

UnixTime to_unix_time(std::chrono::system_clock::time_point at);

// RFC 3339 in UTC: "2024-03-05T07:08:09.25Z" — the fraction of the second
// only when non-zero, trailing zeros removed. nullopt when the year lies
// outside 0..9999.
std::optional<std::string> format_rfc3339(UnixTime at);
std::optional<std::string> format_rfc3339(std::chrono::system_clock::time_point at);
// The same, or the empty text when the time has no RFC 3339 form.
std::string format_rfc3339_or_empty(std::chrono::system_clock::time_point at);
// The current time in that form.
std::string now_rfc3339();

// Parses RFC 3339 date-times with "T"/"t"/" " between date and time, an
// optional fraction (up to nine digits kept) and "Z" or a "+hh:mm"/"-hh:mm"
// offset. The error text says what is wrong.
std::expected<UnixTime, std::string> parse_rfc3339(std::string_view text);

}  // namespace quillet::core
