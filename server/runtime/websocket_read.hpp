#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <cstddef>

// One whole WebSocket message, with a bound on each of its frames as well
// as on the whole. Beast bounds whole messages only: it checks the bound
// when it reads a frame's header, against what the message held before
// that frame plus the frame's length. Reading the message one piece at a
// time and moving the bound to "what the message holds so far plus one
// frame" before each piece makes that check a bound on the frame (Beast
// reads at most one frame header per piece). A frame or message past its
// bound fails the read with Beast's message_too_big, and the connection is
// failed with close code 1009.
namespace quillet::server {

template <class WebSocket>
boost::asio::awaitable<boost::system::error_code> read_bounded_message(WebSocket& ws, boost::beast::flat_buffer& buffer,
                                                                       std::size_t message_limit,
                                                                       std::size_t frame_limit) {
  const std::size_t start = buffer.size();
  do {
    const std::size_t so_far = buffer.size() - start;
    ws.read_message_max(std::min(message_limit, so_far + frame_limit));
    auto [error, bytes] = co_await ws.async_read_some(buffer, ws.read_size_hint(buffer),
                                                      boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) co_return error;
  } while (!ws.is_message_done());
  co_return boost::system::error_code();
}

}  // namespace quillet::server
