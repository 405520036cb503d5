#pragma once

#include <memory>

#include "server/handlers/handler_context.hpp"
#include "server/http/router.hpp"
#include "server/server_state.hpp"

namespace quillet::server::handlers {

// The HTTP API of `state`: every route under /api/v1 and GET /health at the
// top level, behind request tracing and CORS. Built for `Tunnel` it leaves
// out the owner and local administration routes (they answer 404 there).
// Never fails; the router keeps its own reference to the state.
http::Router build_router(std::shared_ptr<ServerState> state, Exposure exposure);
// The same with every setting of the handlers' context.
http::Router build_router(HandlerContext context);

}  // namespace quillet::server::handlers
