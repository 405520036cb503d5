#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "server/relay/frame.hpp"

// The tunnel's WebSocket connection, over plain TCP ("ws") or TLS ("wss").
//
// Its executor is a strand, and every operation on it is started from a
// coroutine on that strand: one read, one write, one ping and one close may
// be under way at once (so one task reads while another writes), nothing
// more. That strand is the lock the tunnel's two halves share.
namespace quillet::server::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

// A new strand on `executor`'s execution context. On an io_context the
// strand holds the io_context's own executor, which an any_io_executor
// stores in place (a strand over an any_io_executor would be one more
// shared, reference-counted object behind every copy of the executor).
asio::any_io_executor new_strand(const asio::any_io_executor& executor);

class RelaySocket {
 public:
  using Plain = beast::websocket::stream<beast::tcp_stream>;
  using Tls = beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  // `executor` must be a strand.
  static std::unique_ptr<RelaySocket> plain(const asio::any_io_executor& executor);
  static std::unique_ptr<RelaySocket> tls(const asio::any_io_executor& executor,
                                          std::unique_ptr<asio::ssl::context> context);

  RelaySocket(const RelaySocket&) = delete;
  RelaySocket& operator=(const RelaySocket&) = delete;
  ~RelaySocket();

  asio::any_io_executor get_executor() { return tcp().get_executor(); }
  beast::tcp_stream& tcp();
  Tls* tls_stream() { return std::get_if<Tls>(&ws_); }

  // Settings of the whole connection: one WebSocket frame per message, the
  // "Connection: Upgrade" spelling of the handshake.
  void configure();
  // Called with every ping, pong and close frame the relay sends, while a
  // read is under way.
  void on_control(std::function<void()> callback);
  // Whether a read has met the relay's close frame (the connection may have
  // broken before the closing handshake ended).
  bool close_received() const { return close_received_; }

  asio::awaitable<error_code> handshake(beast::websocket::response_type& response, std::string_view host,
                                        std::string_view target);
  // One whole message into `buffer` (cleared first); `binary` tells its
  // type. A message past kMessageLimit, or a frame past kFrameLimit, fails.
  asio::awaitable<error_code> read(beast::flat_buffer& buffer, bool& binary);
  // One binary message: the frame header, then the payload, unchanged.
  asio::awaitable<error_code> write_frame(FrameKind kind, std::uint32_t request_id, std::string_view payload);
  asio::awaitable<error_code> ping();
  // The closing handshake.
  asio::awaitable<error_code> close();
  // Closes the TCP connection at once, without a closing handshake; every
  // operation under way ends with an error.
  void shut();

 private:
  struct PlainTag {};
  struct TlsTag {};
  RelaySocket(PlainTag, const asio::any_io_executor& executor);
  RelaySocket(TlsTag, const asio::any_io_executor& executor, std::unique_ptr<asio::ssl::context> context);

  std::unique_ptr<asio::ssl::context> context_;  // outlives the stream that uses it
  std::variant<Plain, Tls> ws_;
  bool close_received_ = false;  // on the strand
};

}  // namespace quillet::server::relay
