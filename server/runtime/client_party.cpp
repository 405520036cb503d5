/*
 * Maps IPv4-in-IPv6 to plain IPv4 before writing any text, so both forms of one client give the
 * same string.
 */
#include "server/runtime/client_party.hpp"

#include <boost/asio/ip/network_v6.hpp>

namespace quillet::server::runtime {

namespace ip = boost::asio::ip;

ip::address plain_address(const ip::address& address) {
  // Tested first, since make_address_v4 throws for an address that is not mapped.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return address;
}

std::string address_text(const ip::address& address) { return plain_address(address).to_string(); }

std::string party_text(const ip::address& address) {
  const ip::address plain = plain_address(address);
  if (plain.is_v4()) return plain.to_string();
  // The line, whatever interface a link-local address names.
  const ip::address_v6 unscoped(plain.to_v6().to_bytes());
  // canonical() clears the low 64 bits: 2001:db8:1:2::1 becomes 2001:db8:1:2::/64.
  return ip::make_network_v6(unscoped, 64).canonical().to_string();
}

}  // namespace quillet::server::runtime
