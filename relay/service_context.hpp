#pragma once

#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <optional>
#include <memory>
#include <string>

#include "relay/connection_set.hpp"
#include "relay/options.hpp"
#include "relay/pairing_service.hpp"
#include "relay/tunnel_registry.hpp"

// What every connection of the service shares.
namespace quillet::relay {

struct ServiceContext {
  explicit ServiceContext(Options options_in)
      : options(std::move(options_in)),
        limits(options.limits),
        tunnel_path(options.tunnel_prefix + "/__tunnel"),
        tunnels(limits.max_tunnels, limits.max_tunnels_per_address),
        pairing(limits),
        connections(limits.max_connections, limits.max_connections_per_address) {}

  const Options options;
  const Limits& limits;
  std::string public_base;  // without a trailing "/"; set before the first connection
  const std::string tunnel_path;
  std::shared_ptr<boost::asio::ssl::context> tls;  // none for plain HTTP
  TunnelRegistry tunnels;
  PairingService pairing;
  ConnectionSet connections;
  std::atomic<bool> draining{false};        // connections close once idle
  std::atomic<bool> closing_tunnels{false};  // tunnels close as they register
};

}  // namespace quillet::relay
