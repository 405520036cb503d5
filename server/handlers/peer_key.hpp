#pragma once

#include <optional>
#include <string>

#include "server/http/request.hpp"
#include "server/pairing.hpp"

namespace quillet::server::handlers {

// The public client's address of a request through the tunnel, as the relay
// passed it (the tunnel keeps the header only from a relay that said it sets
// it itself; see server/relay/README.md): an IP address, an IPv4 address
// carried in IPv6 written as IPv4. Nothing for a request from the LAN, or
// when the header is missing, repeated or no address.
std::optional<std::string> relayed_client_address(const http::Request& request);

// The key under which the server state's per-peer budgets and caps count a
// request: its peer's IP address without the port (an IPv4 address carried
// in IPv6 counts as that IPv4 address, so one host is one peer on a
// dual-stack listener); for a request through the tunnel, the public
// client's address that the relay vouched for, kept apart from LAN
// addresses; else one key that all tunnel requests share. Only budgets use
// it: whether a caller is local is never judged by it.
PeerKey peer_key(const http::Request& request);

}  // namespace quillet::server::handlers
