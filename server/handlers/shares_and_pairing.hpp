#pragma once

#include "server/handlers/router_state.hpp"
#include "server/http/router.hpp"

// The share list and the two ways of pairing a device with a share: by the
// host PIN or the share's password (start, confirm), and by a request that
// the owner approves (request, poll). None of them asks for a token.
namespace quillet::server::handlers {

inline constexpr std::string_view kDefaultDeviceName = "Device";
inline constexpr std::string_view kUnknownRequest = "unknown request";

// GET /shares
http::Response shares_list(const RouterState& router_state, const http::Request& request,
                           const http::RouteParams& params);
// POST /shares/:id/pair/start
http::Response pair_start(const RouterState& router_state, const http::Request& request,
                          const http::RouteParams& params);
// POST /shares/:id/pair/confirm with a PairConfirmBody
http::Response pair_confirm(const RouterState& router_state, const http::Request& request,
                            const http::RouteParams& params);
// POST /shares/:id/pair/request with an optional PairRequestBody
http::Response pair_request(const RouterState& router_state, const http::Request& request,
                            const http::RouteParams& params);
// GET /shares/:id/pair/poll?requestId=…
http::Response pair_poll(const RouterState& router_state, const http::Request& request,
                         const http::RouteParams& params);

// Adds the five routes above to `api` (paths relative to /api/v1).
void register_share_routes(http::RouterBuilder& api, const RouterState& router_state);

}  // namespace quillet::server::handlers
