#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace quillet::relay {

// "127.0.0.1:8080", "[::1]:8080".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

// A client's address as the relay counts it and tells hosts: an IPv4
// address carried in IPv6 (a dual-stack listener) is written as IPv4, so
// that one client has one address.
std::string address_text(const boost::asio::ip::address& address);

// The party behind a client's address, as the relay's shares count it: an
// IPv4 address (carried in IPv6 or not) is one party, and an IPv6 address
// counts by its /64, the least a line is given, so that one line's 2^64
// addresses are one party and not 2^64 ("2001:db8:1:2::/64").
std::string party_text(const boost::asio::ip::address& address);

}  // namespace quillet::relay
