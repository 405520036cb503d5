#pragma once

#include "server/http/request.hpp"
#include "server/pairing.hpp"

namespace quillet::server::handlers {

// The key under which the server state's per-peer budgets and caps count a
// request: its peer's IP address without the port (an IPv4 address carried
// in IPv6 counts as that IPv4 address, so one host is one peer on a
// dual-stack listener); for a request through the tunnel, the public
// client's address that the relay vouched for, kept apart from LAN
// addresses, an IPv6 one by its /64 (one line is one remote peer); else one
// key that all tunnel requests share. Only budgets use it: whether a caller
// is local is never judged by it.
PeerKey peer_key(const http::Request& request);

}  // namespace quillet::server::handlers
