#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

// Every part of the server writes Boost.Asio as `asio`.
namespace quillet::server {
namespace asio = boost::asio;

// The completion token of a co_await that takes its error code as a value
// instead of an exception: `auto [ec, n] = co_await x.async_read_some(b, kAwait);`.
inline constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
}  // namespace quillet::server
