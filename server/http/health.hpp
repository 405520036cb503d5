#pragma once

#include <string>

#include "server/http/asio.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/http/router.hpp"

namespace quillet::server::http {

// {"app":"Quillet","status":"ok","version":"0.1.0"} with status 200.
Response health_response();
// The info answer: {"deviceId":…,"hostName":…,"pairingRequired":…,"version":"0.1.0"}
// with status 200; the version is fixed, whatever the host says.
Response host_info_response(std::string device_id, std::string host_name, bool pairing_required);
// The route handler of GET /health (top level and under /api/v1).
asio::awaitable<Response> health(Request request, RouteParams params);

}  // namespace quillet::server::http
