#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <system_error>

#include "server/http/connection_set.hpp"
#include "server/http/router.hpp"
#include "server/runtime/asio.hpp"

// The listening socket of the LAN listener: binding it, and accepting
// connections from it.
namespace quillet::server::http {

// Opens `acceptor` on `address` (reuse_address) and listens; while the
// address is in use it tries again, ListenerLimits::bind_retries times,
// bind_retry_pause apart, logging the first retry as a warning and a final
// failure as an error (target kServeLogTarget, field "addr"). The error is
// the bind's, or operation_aborted when the wait between tries is cancelled.
asio::awaitable<std::error_code> bind_with_retries(asio::ip::tcp::acceptor& acceptor,
                                                   const asio::ip::tcp::endpoint& address,
                                                   const ListenerLimits& limits);

// Accepts connections, each onto a strand of its own, adds them to
// `connections` (closing at once one past its caps) and starts serving them
// with `router`, until the acceptor
// is closed or the coroutine is cancelled. A failure that concerns only the
// connection being accepted is skipped; any other is logged and followed by
// a pause (accept_error_pause).
asio::awaitable<void> accept_connections(asio::ip::tcp::acceptor& acceptor, const Router& router,
                                         const std::shared_ptr<ConnectionSet>& connections);

// A new strand on the io_context behind `executor` when there is one: such a
// strand is small enough for any_io_executor to hold inline, so copies of it
// share no reference count of their own across threads.
asio::any_io_executor make_strand_for(const asio::any_io_executor& executor);

}  // namespace quillet::server::http
