#pragma once

#include <boost/asio/awaitable.hpp>

namespace quillet::server::http {
namespace asio = boost::asio;
}  // namespace quillet::server::http
