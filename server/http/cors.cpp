/*
 * Recognises preflight requests and writes the permissive cross-origin headers, either as a
 * complete answer or onto an existing one.
 */
#include "server/http/cors.hpp"

namespace quillet::server::http {

namespace {
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";
}

bool is_cors_preflight(const Request& request) {
  return request.method == "OPTIONS" && request.headers.contains("access-control-request-method");
}

Response cors_preflight_response() {
  Response response = Response::empty(200);
  response.headers.add("access-control-allow-origin", "*");
  response.headers.add("access-control-allow-methods", "*");
  response.headers.add("access-control-allow-headers", "*");
  response.headers.add("vary", std::string(kVary));
  return response;
}

// The origin and expose headers replace earlier values, so neither occurs twice, while vary is
// added beside whatever the handler already listed.
void add_cors_headers(Response& response) {
  response.headers.set("access-control-allow-origin", "*");
  response.headers.set("access-control-expose-headers", "*");
  response.headers.add("vary", std::string(kVary));
}

}  // namespace quillet::server::http
