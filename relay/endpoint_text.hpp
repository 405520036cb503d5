#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace quillet::relay {

// "127.0.0.1:8080", "[::1]:8080".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace quillet::relay
