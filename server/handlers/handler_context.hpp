#pragma once

#include <chrono>
#include <memory>

#include "server/handlers/limits.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/http/router.hpp"
#include "server/runtime/asio.hpp"
#include "server/server_state.hpp"

namespace quillet::server::handlers {

// What every handler of the API gets besides the request: the running
// host's state, how the request reached the router, and the handlers'
// settings. Fixed when the router is built.
struct HandlerContext {
  std::shared_ptr<ServerState> state;
  Exposure exposure = Exposure::Lan;
  // How long a quiet event stream waits before it sends a keep-alive.
  std::chrono::steady_clock::duration event_keep_alive = kEventKeepAlive;
};

// The one shape of an API handler. It gets its own copy of the context, so
// that a request holds the state while it runs even when the router is
// dropped meanwhile, and reads the request itself: every refusal of what it
// cannot read is its own.
using ApiHandler = asio::awaitable<http::Response> (*)(HandlerContext context, http::Request request,
                                                       http::RouteParams params);

}  // namespace quillet::server::handlers
