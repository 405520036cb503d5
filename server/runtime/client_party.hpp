#pragma once

#include <boost/asio/ip/address.hpp>

#include <string>

// How a client's address is written and the party it is counted as, alike
// at the relay (its shares) and at the host (the peer key of a relayed
// request, from the address the relay passed on).
namespace quillet::server::runtime {

// The one rule for IPv4 carried in IPv6: an address of ::ffff:0:0/96 (a
// dual-stack listener's IPv4 peer, or a proxy's word for one) is that IPv4
// address, so that one client has one address wherever it is compared,
// written or counted.
boost::asio::ip::address plain_address(const boost::asio::ip::address& address);

// The address as text, after plain_address.
std::string address_text(const boost::asio::ip::address& address);

// The party behind a public address: an IPv4 address (carried in IPv6 or
// not) is one party, and an IPv6 address counts by its /64, the least a
// line is given, so that one line's 2^64 addresses are one party and not
// 2^64 ("2001:db8:1:2::/64").
std::string party_text(const boost::asio::ip::address& address);

}  // namespace quillet::server::runtime
