#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "server/http/asio.hpp"
#include "server/http/router.hpp"
#include "server/http/shutdown_signal.hpp"

namespace quillet::server::http {

inline constexpr std::string_view kServeLogTarget = "quillet_server";
// Accept failures are the HTTP layer's own events, like request tracing.
inline constexpr std::string_view kAcceptLogTarget = "http::serve";

// Binds `address` (retrying for about three seconds while it is in use),
// then serves `router` over HTTP/1.1 on every connection, each request
// carrying the connection's peer. When `shutdown` fires it closes the
// listening socket at once, lets every connection finish the request it is
// on, and returns once all have closed. The error is the bind's. Cancelling
// the coroutine stops it at once (operation_aborted); its connections then
// still finish their current request and close on their own.
// `exposure` is only logged ("Lan").
asio::awaitable<std::expected<void, std::error_code>> serve_lan(Router router,
                                                                asio::ip::tcp::endpoint address,
                                                                ShutdownSignal shutdown,
                                                                std::string exposure);

// "0.0.0.0:7391", "[::1]:7391".
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);

// 127.0.0.0/8 or ::1. An IPv4 address inside IPv6 (::ffff:127.0.0.1) is not
// loopback here, nor is a request without a peer.
bool is_loopback(const asio::ip::address& address);
bool is_loopback(const std::optional<asio::ip::tcp::endpoint>& peer);

}  // namespace quillet::server::http
