// Range headers of file and media downloads.
//
// FuzzInput: the file's length in decimal on the first line (anything else
// counts as 0, longer than 64 bits wraps), then the Range header's value;
// without a line break there is no Range header.
//
// Invariants: a range lies inside the file and is never empty; the answer
// agrees with the parser; spaces and tabs around the value change nothing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tests/support/fuzz_input.hpp"
#include "tests/support/temp_dir.hpp"
#include "server/http/byte_range.hpp"

namespace quillet::fuzz {

using test_support::fuzz_check;
using test_support::fuzz_fail;
using test_support::FuzzInput;
using test_support::TempDir;
namespace {

using server::http::ByteRange;

std::uint64_t read_total(std::string_view line) {
  std::uint64_t total = 0;
  for (char c : line) {
    if (c < '0' || c > '9') return 0;
    total = total * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return total;
}

void check_range(const ByteRange& range, std::uint64_t total) {
  fuzz_check(range.start <= range.end, "a range that ends before it starts");
  fuzz_check(range.end < total, "a range past the end of the file");
  fuzz_check(range.length() >= 1 && range.length() <= total, "a range of impossible length");
  const std::string text = server::http::content_range(range, total);
  fuzz_check(text.starts_with("bytes ") && text.ends_with("/" + std::to_string(total)),
        "a malformed Content-Range");
}

}  // namespace
}  // namespace quillet::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillet::fuzz;
  namespace http = quillet::server::http;
  FuzzInput input(data, size);
  const bool has_header = input.has('\n');
  const std::uint64_t total = read_total(input.until('\n'));
  const std::optional<std::string_view> header =
      has_header ? std::optional<std::string_view>(input.rest()) : std::nullopt;

  const http::RangeAnswer answer = http::answer_for_range(header, total);
  if (!header) {
    fuzz_check(std::holds_alternative<http::WholeBody>(answer), "no Range header, yet not the whole body");
    return 0;
  }
  const std::optional<http::ByteRange> range = http::parse_byte_range(*header, total);
  if (range) check_range(*range, total);
  fuzz_check(total != 0 || !range, "a range of an empty file");

  const std::string padded = " \t" + std::string(*header) + "\t ";
  fuzz_check(http::parse_byte_range(padded, total) == range, "surrounding blanks change the range");

  if (const auto* given = std::get_if<http::ByteRange>(&answer)) {
    fuzz_check(range && *given == *range, "the answer's range is not the parser's");
  } else if (std::holds_alternative<http::Unsatisfiable>(answer)) {
    fuzz_check(!range, "a satisfiable range answered 416");
  } else {
    // The whole body answers only a value with bytes outside visible ASCII.
    bool plain = true;
    for (char c : *header) plain = plain && (c == '\t' || (c >= 0x20 && c <= 0x7e));
    fuzz_check(!plain, "a plain Range value ignored");
  }
  return 0;
}
