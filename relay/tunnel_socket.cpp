/*
 * Takes a host's connection through two stages. Beast's stream in ws_ answers the upgrade, then
 * accept() moves the TCP or TLS stream out of it into wire_, which does the framing from then on.
 * Until wire_ is set, reads, writes, pings and the closing handshake answer `closed` without
 * touching the socket, and callbacks are stored for accept() to install. A failed upgrade leaves
 * ws_ in place, so shut() can still reach the socket.
 */
#include "relay/tunnel_socket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream_base.hpp>

#include <string>

#include "server/relay/key_proof.hpp"
#include "server/relay/upgrade_stream.hpp"
#include "server/runtime/asio.hpp"

namespace quillet::relay {

using server::relay::with_beast;

namespace {
using server::kAwait;
constexpr std::size_t kQuickAckBelow = 1024;
}  // namespace

TunnelSocket::TunnelSocket(PlainStream stream) : ws_(std::in_place_type<Plain>, std::move(stream)) {}
TunnelSocket::TunnelSocket(TlsStream stream) : ws_(std::in_place_type<Tls>, std::move(stream)) {}

asio::any_io_executor TunnelSocket::get_executor() { return tcp().get_executor(); }

// wire_ is asked first because ws_ is empty once it exists. Don't keep a reference across
// accept(): the stream it names is moved away and destroyed there.
beast::tcp_stream& TunnelSocket::tcp() {
  if (wire_) return wire_->tcp();
  return with_beast(ws_, [](auto& ws) -> beast::tcp_stream& { return beast::get_lowest_layer(ws); });
}

asio::awaitable<error_code> TunnelSocket::accept(const beast::http::request<beast::http::empty_body>& request,
                                                std::chrono::steady_clock::duration timeout,
                                                server::relay::WireLimits limits, std::string_view already_read,
                                                std::string_view challenge) {
  // The connection keeps its own time limits; the TCP stream's would cut a
  // quiet tunnel.
  tcp().expires_never();
  with_beast(ws_, [&](auto& ws) {
    // Hides the WireLimits parameter inside this lambda; that one goes to wire_ further down.
    beast::websocket::stream_base::timeout limits{};
    limits.handshake_timeout = timeout;
    limits.idle_timeout = beast::websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    if (!challenge.empty()) {
      // Must be set before async_accept, which runs the decorator while it builds the 101. The
      // lambda owns a copy of the text because the stream holds it beyond this block.
      ws.set_option(beast::websocket::stream_base::decorator(
          [challenge = std::string(challenge)](beast::websocket::response_type& response) {
            response.set(server::relay::kChallengeHeader, challenge);
          }));
    }
  });
  auto [error] = co_await with_beast(ws_, [&](auto& ws) { return ws.async_accept(request, kAwait); });
  if (error) co_return error;
  // Beast has read nothing (the request was handed over whole); what came
  // behind the request is the connection's first bytes. Beast's stream is
  // let go.
  with_beast(ws_, [&](auto& ws) { wire_.emplace(Wire::Role::Server, std::move(ws.next_layer()), limits, already_read); });
  // Destroys Beast's object only once wire_ owns the socket; the other order would take the socket
  // down with it.
  ws_.emplace<std::monostate>();
  if (on_control_) wire_->on_control(on_control_);
  if (on_read_wait_) wire_->on_read_wait(on_read_wait_);
  co_return error_code();
}

void TunnelSocket::on_read_wait(std::function<void()> callback) {
  on_read_wait_ = std::move(callback);
  if (wire_) wire_->on_read_wait(on_read_wait_);
}

void TunnelSocket::set_limits(server::relay::WireLimits limits) {
  if (wire_) wire_->set_limits(limits);
}

void TunnelSocket::on_control(std::function<void()> callback) {
  on_control_ = std::move(callback);
  if (wire_) wire_->on_control(on_control_);
}

asio::awaitable<error_code> TunnelSocket::read(server::relay::WireMessage& message) {
  if (!wire_) co_return beast::websocket::error::closed;
  const error_code error = co_await wire_->read(message);
  // After a small frame (a head, an end) the host's next small frame would
  // wait for our delayed ACK (40 ms) when its socket delays small writes
  // (no TCP_NODELAY): acknowledge at once, when the next frame must come
  // from the socket. Large frames come in streams, which need no help.
  if (!error && message.payload.size() < kQuickAckBelow && wire_->buffered() == 0) quick_ack();
  co_return error;
}

bool TunnelSocket::more_has_come() {
  // False does not prove that a read would wait: a failed query gives it too, as does a connection
  // the host has ended with no bytes left. Bytes already in wire_ are counted by buffered(), not
  // here.
  if (!wire_ || wire_->tls_stream()) return false;
  error_code error;
  const std::size_t waiting = tcp().socket().available(error);
  return !error && waiting > 0;
}

// Linux can fall back to delayed ACKs by itself, so the option is set again after each qualifying
// message. A failure costs only the delay and is ignored.
void TunnelSocket::quick_ack() {
  const int on = 1;
  ::setsockopt(tcp().socket().native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

asio::awaitable<error_code> TunnelSocket::read_piece(server::relay::WirePiece& piece) {
  if (!wire_) co_return beast::websocket::error::closed;
  const error_code error = co_await wire_->read_piece(piece);
  // Only a message that fits one piece counts as small: 300 bytes alone qualify, the 300-byte tail
  // of a longer message does not, since its `first` is false.
  if (!error && piece.first && piece.last && piece.bytes.size() < kQuickAckBelow && wire_->buffered() == 0) quick_ack();
  co_return error;
}

asio::awaitable<void> TunnelSocket::refuse(beast::websocket::close_code code) {
  if (wire_) co_await wire_->refuse(code);
}

asio::awaitable<error_code> TunnelSocket::write(server::relay::MessageBatch& batch) {
  if (!wire_) co_return beast::websocket::error::closed;
  co_return co_await wire_->write(batch);
}

asio::awaitable<error_code> TunnelSocket::ping() {
  if (!wire_) co_return beast::websocket::error::closed;
  co_return co_await wire_->ping();
}

asio::awaitable<error_code> TunnelSocket::close(beast::websocket::close_code code,
                                               std::chrono::steady_clock::duration wait, std::string_view reason) {
  if (!wire_) co_return beast::websocket::error::closed;
  co_return co_await wire_->close(code, wait, reason);
}

void TunnelSocket::shut() {
  if (wire_) {
    wire_->shut();
    return;
  }
  // Before the upgrade the socket still sits under Beast's stream. Errors are dropped because
  // shutdown can fail when the host is already gone, and close must follow regardless.
  error_code ignored;
  tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  tcp().socket().close(ignored);
}

}  // namespace quillet::relay
