#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <string>

#include "server/runtime/client_party.hpp"

namespace quillet::relay {

// "127.0.0.1:8080", "[::1]:8080".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

// A client's address as hosts are told it, and the party the relay's
// shares count it as: one rule for both ends.
using server::runtime::address_text;
using server::runtime::party_text;

}  // namespace quillet::relay
