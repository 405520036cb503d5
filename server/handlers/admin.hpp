#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <optional>
#include <string_view>

#include "server/api_error.hpp"
#include "server/handlers/router_state.hpp"
#include "server/http/router.hpp"

// The local administration routes: callers on this machine (a loopback peer)
// list, approve and deny waiting pairing requests without a PIN. They exist
// only on the LAN listener; requests from web pages (with "origin") are
// refused in front of the router.
namespace quillet::server::handlers {

// Passes for a peer in 127.0.0.0/8 or at ::1; refuses every other peer, an
// IPv4 address inside IPv6 and a request without a peer (through the relay).
std::expected<void, ApiError> require_loopback(const std::optional<boost::asio::ip::tcp::endpoint>& peer);

// GET /_admin/pairs
http::Response admin_pairs(const RouterState& router_state, const http::Request& request,
                           const http::RouteParams& params);
// POST /_admin/pairs/approve with an AdminCode
http::Response admin_approve(const RouterState& router_state, const http::Request& request,
                             const http::RouteParams& params);
// POST /_admin/pairs/deny with an AdminCode
http::Response admin_deny(const RouterState& router_state, const http::Request& request,
                          const http::RouteParams& params);

// Adds the three routes above to `api` (paths relative to /api/v1).
void register_admin_routes(http::RouterBuilder& api, const RouterState& router_state);

}  // namespace quillet::server::handlers
