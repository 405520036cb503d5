// The request target's path and query, and the query records handlers
// read from it (form-encoded pairs, named keys, duplicates refused).
//
// FuzzInput: the request target, as sent on the request line.
//
// Invariants: path and query lie inside the target (the path may also be
// "/"), the query right after a "?"; decoded names and values are UTF-8;
// the key reader accepts exactly when no key repeats and every required
// one is there, and gives the pairs' values; the query records agree with it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "tests/support/fuzz_input.hpp"
#include "tests/support/temp_dir.hpp"
#include "server/handlers/request_records.hpp"
#include "server/http/extract.hpp"
#include "server/http/form.hpp"
#include "server/http/request.hpp"

namespace quillet::fuzz {

using test_support::fuzz_check;
using test_support::fuzz_fail;
using test_support::FuzzInput;
using test_support::TempDir;
namespace {

namespace http = server::http;
namespace handlers = server::handlers;
using Pairs = std::vector<std::pair<std::string, std::string>>;

bool inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// What the key reader must give for `name`: its value, none, or a refusal
// (nullopt outside) when it repeats.
std::optional<std::optional<std::string>> expected_value(const Pairs& pairs, std::string_view name) {
  std::optional<std::string> value;
  for (const auto& [key, text] : pairs) {
    if (key != name) continue;
    if (value) return std::nullopt;
    value = text;
  }
  return value;
}

void check_target(const http::Request& request) {
  const std::string_view target = request.target;
  const std::string_view path = request.path();
  fuzz_check(path == "/" || inside(path, target), "a path that is not part of the target");
  const auto query = request.query();
  if (!query) return;
  fuzz_check(inside(*query, target) && query->data() > target.data() && query->data()[-1] == '?',
        "a query that does not follow a question mark");
}

void check_keys(const http::Request& request, const Pairs& pairs) {
  const auto path = expected_value(pairs, "path");
  const auto token = expected_value(pairs, "token");
  const auto request_id = expected_value(pairs, "requestId");

  const auto media = handlers::read_media_query(request);
  fuzz_check(media.has_value() == (path && token), "the media query accepts wrongly");
  if (media) {
    fuzz_check(media->path == path->value_or("") && media->token == *token, "the media query's values differ");
  } else {
    fuzz_check(media.error().status == 400, "a query refusal that is not 400");
  }

  const auto listing = handlers::read_path_query(request);
  fuzz_check(listing.has_value() == path.has_value(), "the path query accepts wrongly");
  if (listing) fuzz_check(listing->path == path->value_or(""), "the path query's value differs");

  const auto poll = handlers::read_poll_query(request);
  fuzz_check(poll.has_value() == (request_id && request_id->has_value()), "the poll query accepts wrongly");
  if (poll) fuzz_check(poll->request_id == **request_id, "the poll query's value differs");
}

}  // namespace
}  // namespace quillet::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillet::fuzz;
  namespace http = quillet::server::http;
  http::Request request;
  request.method = "GET";
  request.target.assign(reinterpret_cast<const char*>(data), size);
  check_target(request);

  const Pairs pairs = http::parse_form(request.query().value_or(std::string_view()));
  for (const auto& [name, value] : pairs) {
    fuzz_check(quillet::core::is_valid_utf8(name) && quillet::core::is_valid_utf8(value),
          "a decoded query pair that is not UTF-8");
  }
  check_keys(request, pairs);
  return 0;
}
