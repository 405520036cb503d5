#pragma once

#include <boost/asio/awaitable.hpp>

// Every part of the server writes Boost.Asio as `asio`.
namespace quillet::server {
namespace asio = boost::asio;
}  // namespace quillet::server
