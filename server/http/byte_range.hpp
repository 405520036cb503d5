#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quillet::server::http {

// Inclusive byte positions with start <= end < the file's length.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  std::uint64_t length() const { return end - start + 1; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// Exactly one range of a Range header: "bytes=" with a start and an optional
// end, or a suffix "-N" (the last N bytes); the end is clamped to the last
// byte. nullopt for every other value, for a range that starts at or past
// `total`, and whenever `total` is 0.
std::optional<ByteRange> parse_byte_range(std::string_view header, std::uint64_t total);

// How a GET of a file of `total` bytes is answered.
struct WholeBody {  // no usable Range header: 200 with every byte
  friend bool operator==(WholeBody, WholeBody) = default;
};
struct Unsatisfiable {  // a Range header that gives no range: 416
  friend bool operator==(Unsatisfiable, Unsatisfiable) = default;
};
using RangeAnswer = std::variant<WholeBody, ByteRange, Unsatisfiable>;

// `range_header` is the first Range header of the request, if any. A value
// holding a byte outside visible ASCII and tab counts as absent.
RangeAnswer answer_for_range(std::optional<std::string_view> range_header, std::uint64_t total);

// Content-Range of a 206 answer: "bytes 100-199/1000".
std::string content_range(const ByteRange& range, std::uint64_t total);
// Content-Range of a 416 answer: "bytes */1000".
std::string unsatisfied_content_range(std::uint64_t total);

}  // namespace quillet::server::http
