#pragma once

#include <memory>
#include <string_view>

#include "server/http/asio.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/http/router.hpp"
#include "server/server_state.hpp"

namespace quillet::server::handlers {

namespace asio = boost::asio;

inline constexpr std::string_view kHandlersLogTarget = "quillet_server::handlers";

// What every handler of a router is given: the state of the running host
// and how the request reached the router. Fixed when the router is built.
struct RouterState {
  std::shared_ptr<ServerState> state;
  Exposure exposure = Exposure::Lan;
};

// A handler that waits (file work, streams).
using AsyncStateHandler = asio::awaitable<http::Response> (*)(RouterState, http::Request, http::RouteParams);
// A handler that answers at once.
using StateHandler = http::Response (*)(const RouterState&, const http::Request&, const http::RouteParams&);

// The route handler that calls `handler` with a copy of `router_state`: each
// request holds its own reference to the state while it runs, even when the
// router is dropped meanwhile.
http::Handler with_state(const RouterState& router_state, AsyncStateHandler handler);
http::Handler with_state(const RouterState& router_state, StateHandler handler);

}  // namespace quillet::server::handlers
