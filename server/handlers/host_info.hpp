#pragma once

#include "server/handlers/handler_context.hpp"
#include "server/server_state.hpp"

// The two answers that need no token and read only fixed facts.
namespace quillet::server::handlers {

// {"app":"Quillet","status":"ok","version":<the program's version>}, 200.
http::Response health_answer();
// {"deviceId":…,"hostName":…,"pairingRequired":…,"version":…}, 200. The
// version is the program's, whatever `info` says.
http::Response host_info_answer(const ServerInfo& info);

// GET /health (at the top level and under /api/v1).
asio::awaitable<http::Response> health(HandlerContext context, http::Request request,
                                       http::RouteParams params);
// GET /info
asio::awaitable<http::Response> host_info(HandlerContext context, http::Request request,
                                          http::RouteParams params);

}  // namespace quillet::server::handlers
