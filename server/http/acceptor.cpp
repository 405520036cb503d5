/*
 * Opens the listening socket with a bounded number of bind tries, then runs the accept loop that
 * turns accepted sockets into connections. The loop makes a strand before each accept, so that the
 * new socket is bound to it from the start, registers the connection with the set, and only then
 * spawns its run(), which takes it out of the set again when it ends. Waits in both coroutines
 * yield error codes instead of throwing.
 */
#include "server/http/acceptor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "core/log.hpp"
#include "server/http/address.hpp"
#include "server/http/connection.hpp"
#include "server/http/lan_listener.hpp"
#include "server/runtime/asio.hpp"

namespace quillet::server::http {

namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;


error_code bind_once(tcp::acceptor& acceptor, const tcp::endpoint& address) {
  error_code ec;
  error_code ignored;
  // A failed try can leave the acceptor open, and open() on an open acceptor is itself an error:
  // closing first gives every retry a new socket.
  acceptor.close(ignored);
  if (acceptor.open(address.protocol(), ec); ec) return ec;
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return ec;
  if (acceptor.bind(address, ec); ec) return ec;
  acceptor.listen(tcp::socket::max_listen_connections, ec);
  return ec;
}

// Failures that concern only the connection being accepted.
bool is_connection_error(const error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset;
}

}  // namespace

asio::awaitable<std::error_code> bind_with_retries(tcp::acceptor& acceptor, const tcp::endpoint& address,
                                                   const ListenerLimits& limits) {
  const std::string addr = endpoint_text(address);
  for (std::uint32_t retries = 0;; ++retries) {
    const error_code ec = bind_once(acceptor, address);
    if (!ec) co_return std::error_code();
    // Only an address in use is worth waiting for. The first try is no retry: with bind_retries at
    // 2 the loop binds at retries 0, 1 and 2, pauses twice, and gives up on the third failure.
    if (ec != asio::error::address_in_use || retries == limits.bind_retries) {
      core::log::error(kServeLogTarget, "failed to bind listener: " + ec.message(), {{"addr", addr}});
      co_return std::error_code(ec);
    }
    if (retries == 0) {
      core::log::warn(kServeLogTarget, "port in use, retrying bind (another instance?)", {{"addr", addr}});
    }
    asio::steady_timer pause(acceptor.get_executor(), limits.bind_retry_pause);
    if (auto [pause_error] = co_await pause.async_wait(kAwait); pause_error) {
      co_return std::error_code(error_code(asio::error::operation_aborted));
    }
  }
}

asio::awaitable<void> accept_connections(tcp::acceptor& acceptor, const Router& router,
                                         const std::shared_ptr<ConnectionSet>& connections) {
  for (;;) {
    const asio::any_io_executor strand = make_strand_for(acceptor.get_executor());
    auto [ec, socket] = co_await acceptor.async_accept(strand, kAwait);
    // The acceptor may be closed after an accept completed but before this coroutine resumes, so
    // the error code alone does not show it; a socket accepted just then is dropped unserved.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      if (is_connection_error(ec)) continue;
      core::log::error(kAcceptLogTarget, "accept error: " + ec.message());
      // An error such as running out of descriptors tends to come back at once; without the pause
      // the loop would spin and flood the log.
      asio::steady_timer pause(acceptor.get_executor(), connections->limits().accept_error_pause);
      if (auto [pause_error] = co_await pause.async_wait(kAwait); pause_error) co_return;
      continue;
    }
    error_code ignored;
    std::optional<tcp::endpoint> peer;
    error_code peer_error;
    // A client that has already gone may leave no remote address; the connection is then made with
    // an empty peer.
    const tcp::endpoint remote = socket.remote_endpoint(peer_error);
    if (!peer_error) peer = remote;
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection = std::make_shared<Connection>(std::move(socket), peer, router, connections);
    // One past a cap is closed here, with its socket.
    if (!connections->try_add(connection)) continue;
    // The captured pointer keeps the connection alive for as long as its run() does.
    asio::co_spawn(
        strand, [connection]() { return connection->run(); }, asio::detached);
  }
}

asio::any_io_executor make_strand_for(const asio::any_io_executor& executor) {
  using IoExecutor = asio::io_context::executor_type;
  if (const auto* io = executor.target<IoExecutor>()) return asio::make_strand(*io);
  // The strand is unwrapped so that the new one serializes its own connection only, not that
  // connection together with the acceptor.
  if (const auto* strand = executor.target<asio::strand<IoExecutor>>()) {
    return asio::make_strand(strand->get_inner_executor());
  }
  return asio::make_strand(executor);
}

}  // namespace quillet::server::http
