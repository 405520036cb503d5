#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <optional>

#include "server/pairing.hpp"

namespace quillet::server::handlers {

// The key under which the server state's per-peer budgets and caps count a
// request: its peer's IP address without the port (an IPv4 address carried
// in IPv6 counts as that IPv4 address, so one host is one peer on a
// dual-stack listener), or, for requests through the tunnel, which carry
// no peer, one key that they all share.
PeerKey peer_key(const std::optional<boost::asio::ip::tcp::endpoint>& peer);

}  // namespace quillet::server::handlers
