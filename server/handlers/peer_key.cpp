#include "server/handlers/peer_key.hpp"

#include <string_view>

namespace quillet::server::handlers {

namespace {
// No address text reads like this.
constexpr std::string_view kTunnelPeer = "tunnel";
}  // namespace

PeerKey peer_key(const std::optional<boost::asio::ip::tcp::endpoint>& peer) {
  if (!peer) return PeerKey{std::string(kTunnelPeer)};
  const boost::asio::ip::address address = peer->address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return PeerKey{boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_string()};
  }
  return PeerKey{address.to_string()};
}

}  // namespace quillet::server::handlers
