/*
 * Turns the caller's options into one outcome: a note saying why registration failed, or a link
 * that owns a running tunnel. The socket that relay_connect opens on a new strand passes to
 * Tunnel::start together with a router built from the server state. RelayLink then holds the
 * tunnel and aborts it when destroyed or assigned over.
 */
#include "server/relay/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/handlers/router.hpp"
#include "server/relay/registration.hpp"
#include "server/relay/relay_address.hpp"
#include "server/relay/texts.hpp"

namespace quillet::server::relay {

RelayLink::RelayLink(std::string public_url, Tunnel tunnel)
    : public_url_(std::move(public_url)), tunnel_(std::move(tunnel)) {}

RelayLink& RelayLink::operator=(RelayLink&& other) noexcept {
  // Assigning a link to itself must not abort the tunnel it holds.
  if (this != &other) {
    tunnel_.abort();
    public_url_ = std::move(other.public_url_);
    tunnel_ = std::move(other.tunnel_);
  }
  return *this;
}

// This runs for a moved-from link too, so abort() has to accept a moved-from Tunnel.
RelayLink::~RelayLink() { tunnel_.abort(); }

asio::awaitable<RemoteOutcome> connect_remote(std::shared_ptr<ServerState> server, std::string host_name,
                                              SessionOptions options) {
  const std::string address = relay_url();
  const std::string slug = desired_slug(server->info().device_id, host_name);
  // Fixed once, so that all network steps of the attempt share one time budget.
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;

  const auto executor = co_await asio::this_coro::executor;
  // The connection lives on a strand of its own, which its reader and
  // writer share.
  const asio::any_io_executor strand = new_strand(executor);
  auto attempt = relay_connect(address, host_name, slug, deadline, options.host_secret);
  auto registered = co_await asio::co_spawn(strand, std::move(attempt), asio::use_awaitable);
  if (!registered) {
    // Lets go of the server state before the caller sees the failure.
    server.reset();
    co_return RemoteOutcome{{}, std::move(registered.error().text), std::nullopt};
  }
  TunnelOptions tunnel_options = options.tunnel;
  tunnel_options.client_address_from_relay = registered->sets_client_address;
  Tunnel tunnel = Tunnel::start(std::move(registered->socket), handlers::build_router(std::move(server), Exposure::Tunnel),
                                executor, tunnel_options);
  // Copied, because the outcome and the link each keep the URL and the original is moved into the
  // link below.
  std::string public_url = registered->public_url;
  co_return RemoteOutcome{public_url, std::string(texts::kReachable),
                          RelayLink(std::move(registered->public_url), std::move(tunnel))};
}

}  // namespace quillet::server::relay
