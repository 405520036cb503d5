#include "server/handlers/peer_key.hpp"

#include <boost/asio/ip/address.hpp>

#include <string_view>

#include "server/http/syntax.hpp"
#include "server/relay/frame.hpp"
#include "server/runtime/client_party.hpp"

namespace quillet::server::handlers {

namespace {

// No address text reads like these.
constexpr std::string_view kTunnelPeer = "tunnel";
constexpr std::string_view kRelayedPrefix = "tunnel:";

// The public client's address of a request through the tunnel, as the relay
// passed it (the tunnel keeps the header only from a relay that said it sets
// it itself; see server/relay/README.md). Nothing for a request from the
// LAN, or when the header is missing, repeated or no address.
std::optional<boost::asio::ip::address> relayed_address(const http::Request& request) {
  if (request.peer) return std::nullopt;
  const std::string* value = nullptr;
  for (const auto& header : request.headers) {
    if (!http::iequals_ascii(header.name, relay::kClientAddressHeader)) continue;
    if (value != nullptr) return std::nullopt;
    value = &header.value;
  }
  if (value == nullptr) return std::nullopt;
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(*value, error);
  if (error) return std::nullopt;
  return address;
}

}  // namespace

// A LAN peer counts by its whole address, since each device of a home has
// its own; a relayed one by its party (an IPv6 line by its /64), since the
// 2^64 addresses of one line would otherwise be as many peers.
PeerKey peer_key(const http::Request& request) {
  if (request.peer) return PeerKey{runtime::address_text(request.peer->address())};
  if (auto relayed = relayed_address(request)) {
    return PeerKey{std::string(kRelayedPrefix) + runtime::party_text(*relayed)};
  }
  return PeerKey{std::string(kTunnelPeer)};
}

}  // namespace quillet::server::handlers
