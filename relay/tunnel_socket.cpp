#include "relay/tunnel_socket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/stream_base.hpp>

#include <memory>

#include "server/runtime/websocket_read.hpp"

namespace quillet::relay {

namespace {
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kQuickAckBelow = 1024;
}  // namespace

TunnelSocket::TunnelSocket(PlainStream stream) : ws_(std::in_place_type<Plain>, std::move(stream)) {}
TunnelSocket::TunnelSocket(TlsStream stream) : ws_(std::in_place_type<Tls>, std::move(stream)) {}

asio::any_io_executor TunnelSocket::get_executor() { return tcp().get_executor(); }

beast::tcp_stream& TunnelSocket::tcp() {
  return std::visit([](auto& ws) -> beast::tcp_stream& { return beast::get_lowest_layer(ws); }, ws_);
}

asio::awaitable<error_code> TunnelSocket::accept(const beast::http::request<beast::http::empty_body>& request,
                                                std::chrono::steady_clock::duration timeout) {
  // The WebSocket layer keeps its own time limits; the TCP stream's would
  // cut a quiet tunnel.
  tcp().expires_never();
  std::visit(
      [&](auto& ws) {
        beast::websocket::stream_base::timeout limits{};
        limits.handshake_timeout = timeout;
        limits.idle_timeout = beast::websocket::stream_base::none();
        limits.keep_alive_pings = false;
        ws.set_option(limits);
        // Every frame goes out as one WebSocket frame, as hosts expect.
        ws.auto_fragment(false);
        ws.binary(true);
      },
      ws_);
  auto [error] = co_await std::visit([&](auto& ws) { return ws.async_accept(request, kAwait); }, ws_);
  co_return error;
}

void TunnelSocket::set_limits(std::size_t message_bytes, std::size_t frame_bytes) {
  message_limit_ = message_bytes;
  frame_limit_ = frame_bytes;
}

void TunnelSocket::on_control(std::function<void()> callback) {
  std::visit(
      [&](auto& ws) {
        ws.control_callback([callback](beast::websocket::frame_type, beast::string_view) { callback(); });
      },
      ws_);
}

asio::awaitable<error_code> TunnelSocket::read(beast::flat_buffer& buffer, bool& binary) {
  const std::size_t before = buffer.size();
  const error_code error = co_await std::visit(
      [&](auto& ws) { return server::read_bounded_message(ws, buffer, message_limit_, frame_limit_); }, ws_);
  const std::size_t bytes = buffer.size() - before;
  binary = std::visit([](auto& ws) { return ws.got_binary(); }, ws_);
  // After a small frame (a head, an end) the host's next small frame would
  // wait for our delayed ACK (40 ms) when its socket delays small writes
  // (no TCP_NODELAY): acknowledge at once. Large frames come in streams,
  // which need no help.
  if (!error && bytes < kQuickAckBelow) {
    const int on = 1;
    ::setsockopt(tcp().socket().native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  }
  co_return error;
}

asio::awaitable<error_code> TunnelSocket::write(const std::array<asio::const_buffer, 2>& pieces) {
  auto [error, bytes] = co_await std::visit([&](auto& ws) { return ws.async_write(pieces, kAwait); }, ws_);
  co_return error;
}

asio::awaitable<error_code> TunnelSocket::ping() {
  auto [error] = co_await std::visit([](auto& ws) { return ws.async_ping({}, kAwait); }, ws_);
  co_return error;
}

asio::awaitable<error_code> TunnelSocket::close(beast::websocket::close_code code,
                                               std::chrono::steady_clock::duration wait) {
  // The TCP stream's own expiry may not be set while a read and a write are
  // both pending, as the tunnel's reader and writer may be, so a timer of
  // its own bounds the handshake. The timer and this coroutine run on the
  // connection's strand; `over` keeps an expiry that was already queued when
  // the close ended from shutting a connection that is no longer ours.
  asio::steady_timer limit(get_executor(), wait);
  auto over = std::make_shared<bool>(false);
  limit.async_wait([this, over](const error_code& error) {
    if (!error && !*over) shut();
  });
  auto [error] = co_await std::visit([code](auto& ws) { return ws.async_close(code, kAwait); }, ws_);
  *over = true;
  limit.cancel();
  co_return error;
}

void TunnelSocket::shut() {
  error_code ignored;
  tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  tcp().socket().close(ignored);
}

}  // namespace quillet::relay
