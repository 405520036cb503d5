#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// The real curl as an independent HTTP client in tests.
namespace quillet::test_support {

struct CurlAnswer {
  int exit_code = 0;  // curl's own: 0 for a transfer that completed
  int status = 0;     // the HTTP status of the last response, 0 when none
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, the last response only
  std::string body;

  // The value of the first header called `name` (lower case), if any.
  std::optional<std::string> header(std::string_view name) const;
};

// The answer's body as JSON; a test fails when it is none.
nlohmann::json json_of(const CurlAnswer& answer);

// A token of a new client "E2E" of the share whose API is at `share_api`
// (…/api/v1/shares/ID), paired over HTTP with `pin` as a device would; empty,
// with the test failed, when pairing does not succeed.
std::string pair_with_pin(const std::string& share_api, const std::string& pin);

// Runs `curl -sS --max-time 20 --noproxy '*'` with `args` (a URL and any
// options); the body and the headers are collected through files, so `args`
// must not use -o, -D or -w.
std::expected<CurlAnswer, std::string> curl(const std::vector<std::string>& args);

// What curl wrote, for the calls that ask for output of their own (-v, -w).
struct CurlRun {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// Runs `curl -sS --max-time 20 --noproxy '*'` with `args` as they are.
std::expected<CurlRun, std::string> run_curl(const std::vector<std::string>& args);

}  // namespace quillet::test_support
