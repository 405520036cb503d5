#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <string_view>

// Peer and listen addresses as the HTTP layer shows and judges them.
namespace quillet::server::http {

// "0.0.0.0:7391", "[::1]:7391".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

// 127.0.0.0/8 or ::1. An IPv4 address inside IPv6 (::ffff:127.0.0.1) is not
// loopback here, nor is a request without a peer.
bool is_loopback(const boost::asio::ip::address& address);
bool is_loopback(const std::optional<boost::asio::ip::tcp::endpoint>& peer);

// A Host field value that names this machine: "localhost" (any case), a
// loopback IPv4 address, or "[::1]", each with or without a port. A name
// that merely resolves to loopback is not one.
bool is_loopback_host(std::string_view host);

}  // namespace quillet::server::http
