#pragma once

#include <string_view>

#include "server/http/request.hpp"
#include "server/http/response.hpp"

namespace quillet::server::http {

// OPTIONS with "access-control-request-method".
bool is_cors_preflight(const Request& request);
// The permissive answer to a preflight: 200, empty body, any origin, method
// and header.
Response cors_preflight_response();
// What every other response gains: any origin, all headers exposed, and vary.
void add_cors_headers(Response& response);

}  // namespace quillet::server::http
