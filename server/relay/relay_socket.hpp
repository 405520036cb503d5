#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "server/relay/frame.hpp"
#include "server/relay/upgrade_stream.hpp"
#include "server/relay/wire_connection.hpp"

// The tunnel's WebSocket connection, over plain TCP ("ws") or TLS ("wss"):
// Beast makes the upgrade, then the connection reads and writes its frames
// itself (WireConnection), many per socket read and write.
//
// Its executor is a strand, and every operation on it is started from a
// coroutine on that strand: one read at a time, while writes (a batch of
// frames, a ping, the answer to a ping or a close) take turns. That strand
// is the lock the tunnel's two halves share.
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
  // Beast's stream reads through a recorder, so that what it read past
  // the upgrade's answer reaches the connection.
  using Plain = beast::websocket::stream<ReadRecorder<beast::tcp_stream>>;
  using Tls = beast::websocket::stream<ReadRecorder<beast::ssl_stream<beast::tcp_stream>>>;

  // `executor` must be a strand.
  static std::unique_ptr<RelaySocket> plain(const asio::any_io_executor& executor);
  static std::unique_ptr<RelaySocket> tls(const asio::any_io_executor& executor,
                                          std::unique_ptr<asio::ssl::context> context);

  RelaySocket(const RelaySocket&) = delete;
  RelaySocket& operator=(const RelaySocket&) = delete;
  ~RelaySocket();

  asio::any_io_executor get_executor() { return tcp().get_executor(); }
  beast::tcp_stream& tcp();
  // The TLS layer of a "wss" connection.
  WireConnection::Tls* tls_stream();

  // The "Connection: Upgrade" spelling of the handshake.
  void configure();
  // Called with every ping, pong and close frame the relay sends, while a
  // read is under way.
  void on_control(std::function<void()> callback);
  // Whether a read has met the relay's close frame (the connection may have
  // broken before the closing handshake ended).
  bool close_received() const { return wire_ && wire_->close_received(); }
  // The reason the relay's close frame gave (empty when none).
  std::string_view close_reason() const { return wire_ ? std::string_view(wire_->close_reason()) : std::string_view(); }

  asio::awaitable<error_code> handshake(beast::websocket::response_type& response, std::string_view host,
                                        std::string_view target);
  // One whole data message; its payload stays valid until the next read. A
  // message past kMessageLimit, or a frame past kFrameLimit, fails. Pings
  // and closes are answered here.
  asio::awaitable<error_code> read(WireMessage& message);
  // One binary message: the frame header, then the payload.
  asio::awaitable<error_code> write_frame(FrameKind kind, std::uint32_t request_id, std::string payload);
  // Every message of `batch` in one write; each needs a key of
  // next_mask_key().
  asio::awaitable<error_code> write(MessageBatch& batch);
  const framing::MaskKey* next_mask_key();
  asio::awaitable<error_code> ping();
  // The closing handshake, given at most `wait`.
  asio::awaitable<error_code> close(std::chrono::steady_clock::duration wait);
  // Closes the TCP connection at once, without a closing handshake; every
  // operation under way ends with an error.
  void shut();

 private:
  struct PlainTag {};
  struct TlsTag {};
  RelaySocket(PlainTag, const asio::any_io_executor& executor);
  RelaySocket(TlsTag, const asio::any_io_executor& executor, std::unique_ptr<asio::ssl::context> context);

  std::unique_ptr<asio::ssl::context> context_;  // outlives the stream that uses it
  // Beast's stream until the upgrade is made, then the connection.
  std::variant<std::monostate, Plain, Tls> ws_;
  std::optional<WireConnection> wire_;
  std::function<void()> on_control_;
};

}  // namespace quillet::server::relay
