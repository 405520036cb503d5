#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "server/http/address.hpp"
#include "server/http/limits.hpp"
#include "server/http/router.hpp"
#include "server/runtime/asio.hpp"
#include "server/runtime/shutdown_signal.hpp"

// The LAN listener: a router served over HTTP/1.1 on a TCP port. Its parts,
// one job each: acceptor (bind and accept), connection (one connection's
// requests), request_reader, response_writer, connection_set (open
// connections and the drain); its bounds are in limits.hpp.
namespace quillet::server::http {

inline constexpr std::string_view kServeLogTarget = "quillet_server";
// Accept failures are the HTTP layer's own events, like request tracing.
inline constexpr std::string_view kAcceptLogTarget = "http::serve";

// Told the bind's outcome once, before the first connection is accepted:
// no error when the listener is up, else the bind's error.
using BindReport = std::function<void(std::error_code)>;

// Binds `address` (retrying for about three seconds while it is in use),
// then serves `router` over HTTP/1.1 on every connection, each request
// carrying the connection's peer. When `shutdown` fires it closes the
// listening socket at once, lets every connection finish the request it is
// on (or, for an Immediate shutdown, ends them all at once), and returns
// once all have closed. The error is the bind's. Cancelling the coroutine
// stops it at once (operation_aborted); its connections then still finish
// their current request and close on their own.
// `exposure` is only logged ("Lan").
asio::awaitable<std::expected<void, std::error_code>> serve_lan(Router router,
                                                                asio::ip::tcp::endpoint address,
                                                                runtime::ShutdownSignal shutdown,
                                                                std::string exposure,
                                                                ListenerLimits limits = {},
                                                                BindReport bound = {});

}  // namespace quillet::server::http
