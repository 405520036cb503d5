/*
 * Runs one TCP listener from bind to shutdown. serve_lan moves the work onto a strand; there
 * serve_on_strand binds, reports the outcome, accepts until shutdown or cancellation, then closes
 * the socket and drains what is open. The accept loop and the drain work on the same
 * ConnectionSet.
 */
#include "server/http/lan_listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

#include "core/log.hpp"
#include "server/http/acceptor.hpp"
#include "server/http/connection_set.hpp"

namespace quillet::server::http {

namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;

asio::awaitable<std::expected<void, std::error_code>> serve_on_strand(Router router, tcp::endpoint address,
                                                                      runtime::ShutdownSignal shutdown,
                                                                      std::string exposure,
                                                                      ListenerLimits limits,
                                                                      BindReport report) {
  using namespace asio::experimental::awaitable_operators;
  // By default the first co_await after a cancellation would throw and skip the close and drain
  // below; with that off, the cancellation is read from the state instead.
  co_await asio::this_coro::throw_if_cancelled(false);
  tcp::acceptor acceptor(co_await asio::this_coro::executor);
  const std::error_code bound = co_await bind_with_retries(acceptor, address, limits);
  // Called for a failed bind too, hence before the return; an empty report is skipped because
  // calling an empty std::function throws.
  if (report) report(bound);
  if (bound) co_return std::unexpected(bound);
  core::log::info(kServeLogTarget, "Quillet listener up",
                  {{"addr", endpoint_text(address)}, {"exposure", exposure}});

  auto connections = std::make_shared<ConnectionSet>(limits);
  // The first wait to end cancels the other, and both have finished before the acceptor is closed.
  co_await (accept_connections(acceptor, router, connections) || shutdown.wait());
  const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  error_code ignored;
  acceptor.close(ignored);
  connections->drain();
  // A cancellation while draining stops the wait at once, as one before it.
  if (cancelled != asio::cancellation_type::none) {
    co_return std::unexpected(std::error_code(error_code(asio::error::operation_aborted)));
  }
  // An Immediate shutdown, now or while the connections finish, ends them.
  if (!shutdown.immediate()) {
    // Index 0 means wait_drained ended first, and a false from it becomes operation_aborted; index
    // 1 means the shutdown turned Immediate, so control falls through to close_all.
    const auto drained_or_cut = co_await (connections->wait_drained() || shutdown.wait_immediate());
    if (drained_or_cut.index() == 0) {
      if (!std::get<0>(drained_or_cut)) {
        co_return std::unexpected(std::error_code(error_code(asio::error::operation_aborted)));
      }
      co_return std::expected<void, std::error_code>();
    }
  }
  connections->close_all();
  // Success is returned only after the set reports itself drained, even when the connections were
  // just closed.
  if (!co_await connections->wait_drained()) {
    co_return std::unexpected(std::error_code(error_code(asio::error::operation_aborted)));
  }
  co_return std::expected<void, std::error_code>();
}

}  // namespace

asio::awaitable<std::expected<void, std::error_code>> serve_lan(Router router, tcp::endpoint address,
                                                                runtime::ShutdownSignal shutdown,
                                                                std::string exposure, ListenerLimits limits,
                                                                BindReport bound) {
  // The listener's own work runs on a strand, whatever executor calls it.
  const asio::any_io_executor strand = make_strand_for(co_await asio::this_coro::executor);
  // Suspends the caller until the strand's coroutine ends, and passes a cancellation on to it.
  co_return co_await asio::co_spawn(
      strand, serve_on_strand(std::move(router), address, std::move(shutdown), std::move(exposure), limits,
                              std::move(bound)),
      asio::use_awaitable);
}

}  // namespace quillet::server::http
