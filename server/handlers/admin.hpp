#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <optional>

#include "server/handlers/api_error.hpp"
#include "server/handlers/handler_context.hpp"
#include "server/http/router.hpp"

// The local administration routes: callers on this machine (a loopback peer)
// list, approve and deny waiting pairing requests without a PIN. They exist
// only on the LAN listener; requests from web pages (with "origin") are
// refused in front of the router.
namespace quillet::server::handlers {

// The rules of the paths under /_admin: no CORS at all, and a request that
// carries "origin" (a web page's), or whose Host is not a loopback address
// or "localhost" (any port), refused with 403 before any handler.
http::PathRules admin_path_rules();

// Passes for a peer in 127.0.0.0/8 or at ::1; refuses every other peer, an
// IPv4 address inside IPv6 and a request without a peer (through the relay).
std::expected<void, ApiError> require_loopback(const std::optional<boost::asio::ip::tcp::endpoint>& peer);

// GET /_admin/pairs
asio::awaitable<http::Response> admin_pairs(HandlerContext context, http::Request request,
                                            http::RouteParams params);
// POST /_admin/pairs/approve with an AdminCode
asio::awaitable<http::Response> admin_approve(HandlerContext context, http::Request request,
                                              http::RouteParams params);
// POST /_admin/pairs/deny with an AdminCode
asio::awaitable<http::Response> admin_deny(HandlerContext context, http::Request request,
                                           http::RouteParams params);

}  // namespace quillet::server::handlers
