#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

namespace quillet::server::http {

// The request-tracing events carry the HTTP layer's own target, outside the
// application's components, so the default filter shows only their errors.
inline constexpr std::string_view kTraceTarget = "http::trace";

// The target as it may be logged: the value of every "token" and
// "requestId" query pair (a pairing request's id fetches its token) is
// replaced by "redacted"; everything else is kept as sent.
std::string redacted_target(std::string_view target);

// One request's trace: "started processing request" when made, then
// "finished processing request" with status and latency, an error event
// when the status is a server error, and, for a streamed body, an event when
// the stream ends (or an error event when it fails). Headers are never
// recorded.
class RequestTrace {
 public:
  explicit RequestTrace(const Request& request);
  // Logs the response and wraps a streamed body so that its end is traced.
  void finish(Response& response);

 private:
  std::vector<core::log::Field> fields_;  // method, uri, version
  std::chrono::steady_clock::time_point start_;
};

}  // namespace quillet::server::http
