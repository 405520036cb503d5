#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

// Both ends of a tunnel hold Beast's WebSocket stream (plain or TLS) only
// until the upgrade is made, then hand its connection on and keep an empty
// slot (std::monostate, the variant's first alternative) in its place.
namespace quillet::server::relay {

// Calls `f` with Beast's stream; only before the upgrade, while it is there.
template <class Variant, class F>
decltype(auto) with_beast(Variant& ws, F&& f) {
  return std::visit(
      [&](auto& stream) -> decltype(f(std::get<1>(ws))) {
        if constexpr (std::is_same_v<std::decay_t<decltype(stream)>, std::monostate>) {
          std::abort();  // every caller runs before the upgrade is made
        } else {
          return std::forward<F>(f)(stream);
        }
      },
      ws);
}

// A stream that keeps a copy of every byte read through it. Beast's
// handshake reads the upgrade's answer in reads of its own size, so it may
// read past the answer: a relay may send frames (a ping) right after its
// 101, in the same TCP segment. Those bytes stay in Beast's stream, which
// the connection leaves behind; what this kept of them is handed to the
// connection's reader instead. Writes go straight through.
template <class Next>
class ReadRecorder {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  // Makes the stream under it from `args`.
  template <class First, class... Args>
    requires(!std::is_same_v<std::decay_t<First>, ReadRecorder>)
  explicit ReadRecorder(First&& first, Args&&... args)
      : next_(std::forward<First>(first), std::forward<Args>(args)...) {}

  executor_type get_executor() { return next_.get_executor(); }
  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  // Every byte read so far.
  std::string_view recorded() const { return recorded_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
        [this, buffers, started = false](auto& self, boost::beast::error_code error = {},
                                         std::size_t bytes = 0) mutable {
          if (!started) {
            started = true;
            next_.async_read_some(buffers, std::move(self));
            return;
          }
          keep(buffers, bytes);
          self.complete(error, bytes);
        },
        token, next_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  template <class MutableBuffers>
  void keep(const MutableBuffers& buffers, std::size_t bytes) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         bytes > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::mutable_buffer buffer(*it);
      const std::size_t n = std::min(bytes, buffer.size());
      recorded_.append(static_cast<const char*>(buffer.data()), n);
      bytes -= n;
    }
  }

  Next next_;
  std::string recorded_;
};

// Beast tears a WebSocket stream down through its lowest layers; the
// recorder stands in front of them and adds nothing.
template <class Next>
void teardown(boost::beast::role_type role, ReadRecorder<Next>& stream, boost::beast::error_code& error) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), error);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, ReadRecorder<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace quillet::server::relay
