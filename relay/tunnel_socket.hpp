#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "server/relay/wire_connection.hpp"

// A tunnel's WebSocket connection on the relay's side, over plain TCP or
// TLS: Beast answers the upgrade, then the connection reads and writes its
// frames itself (server::relay::WireConnection), many per socket read and
// write. Its executor is the connection's strand: every operation is
// started from a coroutine on it, one read at a time; writes take turns.
namespace quillet::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

class TunnelSocket {
 public:
  explicit TunnelSocket(PlainStream stream);
  explicit TunnelSocket(TlsStream stream);
  TunnelSocket(const TunnelSocket&) = delete;
  TunnelSocket& operator=(const TunnelSocket&) = delete;

  asio::any_io_executor get_executor();
  beast::tcp_stream& tcp();

  // Answers the upgrade request with 101 (the handshake ends within
  // `timeout`), which carries `challenge` in its challenge header when
  // given. `already_read`: what the host sent behind its request and came
  // with it, read before anything from the socket; `limits` bound what the
  // reads take from then on.
  asio::awaitable<error_code> accept(const beast::http::request<beast::http::empty_body>& request,
                                     std::chrono::steady_clock::duration timeout,
                                     server::relay::WireLimits limits, std::string_view already_read,
                                     std::string_view challenge = {});
  // New bounds on what a read takes: the whole message, and each of its
  // frames.
  void set_limits(server::relay::WireLimits limits);
  // Called with every ping, pong or close frame the host sends, during reads.
  void on_control(std::function<void()> callback);
  // Called, during reads, whenever a read must wait for the host's next
  // bytes.
  void on_read_wait(std::function<void()> callback);

  // One whole data message; its payload stays valid until the next read.
  // A message or a frame past its bound fails the read (and the
  // connection). Pings and closes are answered here.
  asio::awaitable<error_code> read(server::relay::WireMessage& message);
  // The same, a data message in pieces as they arrive, so that the
  // connection holds no more than its read window whatever the message's
  // size.
  asio::awaitable<error_code> read_piece(server::relay::WirePiece& piece);
  // Closes the connection for a message the relay does not take, with
  // `code`, once the host has read the close frame (within its bound).
  asio::awaitable<void> refuse(beast::websocket::close_code code);
  // Whether the host's next bytes are here already, so that the next read
  // does not wait: bytes the kernel holds, over TCP. Over TLS, none are
  // counted (a record's first bytes do not make a read complete).
  bool more_has_come();
  // Bytes read and not handed out as messages yet.
  std::size_t buffered() const { return wire_ ? wire_->buffered() : 0; }
  // When the host's bytes last arrived, in a whole message or not (none
  // before the upgrade).
  std::chrono::steady_clock::time_point bytes_arrived_at() const {
    return wire_ ? wire_->bytes_arrived_at() : std::chrono::steady_clock::time_point{};
  }
  // Every message of `batch` in one write.
  asio::awaitable<error_code> write(server::relay::MessageBatch& batch);
  asio::awaitable<error_code> ping();
  // The closing handshake, given at most `wait`: past it the connection is
  // shut and the close fails. `reason` goes with the code (at most 123
  // bytes of UTF-8).
  asio::awaitable<error_code> close(beast::websocket::close_code code, std::chrono::steady_clock::duration wait,
                                    std::string_view reason = {});
  // Closes the TCP connection at once; every operation under way fails.
  void shut();

 private:
  // Acknowledges what came at once (see read()).
  void quick_ack();
  using Plain = beast::websocket::stream<PlainStream>;
  using Tls = beast::websocket::stream<TlsStream>;
  using Wire = server::relay::WireConnection;
  // Beast's stream until the upgrade is answered, then the connection.
  std::variant<std::monostate, Plain, Tls> ws_;
  std::optional<Wire> wire_;
  std::function<void()> on_control_;
  std::function<void()> on_read_wait_;
};

}  // namespace quillet::relay
