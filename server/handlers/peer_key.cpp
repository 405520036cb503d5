#include "server/handlers/peer_key.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <string_view>

#include "server/http/syntax.hpp"
#include "server/relay/frame.hpp"

namespace quillet::server::handlers {

namespace {

// No address text reads like these.
constexpr std::string_view kTunnelPeer = "tunnel";
constexpr std::string_view kRelayedPrefix = "tunnel:";

std::string address_text(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

// The party behind a public address: an IPv6 address counts by its /64,
// the least a line is given, so that the 2^64 addresses of one line are one
// peer and not 2^64 of them. On the LAN each device has its own address.
std::string line_text(const boost::asio::ip::address& address) {
  if (!address.is_v6() || address.to_v6().is_v4_mapped()) return address_text(address);
  auto bytes = address.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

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

PeerKey peer_key(const http::Request& request) {
  if (request.peer) return PeerKey{address_text(request.peer->address())};
  if (auto relayed = relayed_address(request)) return PeerKey{std::string(kRelayedPrefix) + line_text(*relayed)};
  return PeerKey{std::string(kTunnelPeer)};
}

}  // namespace quillet::server::handlers
