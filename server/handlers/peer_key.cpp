#include "server/handlers/peer_key.hpp"

#include <boost/asio/ip/address.hpp>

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

}  // namespace

std::optional<std::string> relayed_client_address(const http::Request& request) {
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
  return address_text(address);
}

PeerKey peer_key(const http::Request& request) {
  if (request.peer) return PeerKey{address_text(request.peer->address())};
  if (auto relayed = relayed_client_address(request)) return PeerKey{std::string(kRelayedPrefix) + *relayed};
  return PeerKey{std::string(kTunnelPeer)};
}

}  // namespace quillet::server::handlers
