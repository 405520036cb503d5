#pragma once

#include "server/handlers/router_state.hpp"

namespace quillet::server::handlers {

// GET /info: the host's device id, name and pairing setting, and the API
// version. Needs no token and reads only the state's fixed facts.
http::Response host_info(const RouterState& router_state, const http::Request& request,
                         const http::RouteParams& params);

}  // namespace quillet::server::handlers
