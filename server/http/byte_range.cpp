/*
 * Turns a Range header and a file's length into inclusive byte positions, and those into the kind
 * of answer and its Content-Range text. The parser gives nullopt for whatever it cannot use;
 * answer_for_range sets a missing or unreadable header apart first, so that nullopt there means
 * unsatisfiable.
 */
#include "server/http/byte_range.hpp"

#include <algorithm>
#include <charconv>

#include "server/http/syntax.hpp"

namespace quillet::server::http {
namespace {

// One or more decimal digits, optionally after a single "+", that fit in 64
// bits. from_chars takes no sign and stops at the first non-digit, so the
// sign is taken off first and every remaining character must be a digit.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc{}) {
    return std::nullopt;  // overflow
  }
  return value;
}

}  // namespace

std::optional<ByteRange> parse_byte_range(std::string_view header, std::uint64_t total) {
  // An empty file has no last byte, and total - 1 below would wrap around.
  if (total == 0) return std::nullopt;
  std::string_view value = trim_ows(header);
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  // Splitting at the first dash also turns down lists: "0-1,5-6" leaves "1,5-6" as the second
  // part, which is not a number.
  const auto dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view first = value.substr(0, dash);
  const std::string_view second = value.substr(dash + 1);

  ByteRange range;
  if (first.empty()) {
    const auto suffix = parse_number(second);
    if (!suffix || *suffix == 0) return std::nullopt;
    // With a total of 1000, "-200" gives 800 to 999, while "-5000" starts at 0, where the
    // subtraction would wrap.
    range.start = *suffix >= total ? 0 : total - *suffix;
    range.end = total - 1;
  } else {
    const auto start = parse_number(first);
    if (!start) return std::nullopt;
    range.start = *start;
    if (second.empty()) {
      range.end = total - 1;
    } else {
      const auto end = parse_number(second);
      if (!end) return std::nullopt;
      // With a total of 1000, "900-5000" ends at 999.
      range.end = std::min(*end, total - 1);
    }
  }
  // Clamping touches only the end, so both checks are still needed: of 1000 bytes, "1000-" starts
  // too late and "500-100" runs backwards.
  if (range.start >= total || range.end < range.start) return std::nullopt;
  return range;
}

RangeAnswer answer_for_range(std::optional<std::string_view> range_header, std::uint64_t total) {
  if (!range_header || !is_visible_ascii_or_tab(*range_header)) return WholeBody{};
  if (const auto range = parse_byte_range(*range_header, total)) return *range;
  return Unsatisfiable{};
}

std::string content_range(const ByteRange& range, std::uint64_t total) {
  return "bytes " + std::to_string(range.start) + "-" + std::to_string(range.end) + "/" +
         std::to_string(total);
}

std::string unsatisfied_content_range(std::uint64_t total) { return "bytes */" + std::to_string(total); }

}  // namespace quillet::server::http
