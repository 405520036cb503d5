#include "server/relay/relay_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>

#include "server/relay/limits.hpp"
#include "server/runtime/websocket_read.hpp"

namespace quillet::server::relay {

namespace websocket = beast::websocket;

namespace {
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Client frames are masked in this buffer before they go out; one frame of a
// file piece fits.
constexpr std::size_t kWriteBuffer = 64 * 1024;
}  // namespace

asio::any_io_executor new_strand(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(executor);
}

RelaySocket::RelaySocket(PlainTag, const asio::any_io_executor& executor)
    : ws_(std::in_place_type<Plain>, executor) {}

RelaySocket::RelaySocket(TlsTag, const asio::any_io_executor& executor,
                         std::unique_ptr<asio::ssl::context> context)
    : context_(std::move(context)), ws_(std::in_place_type<Tls>, executor, *context_) {}

RelaySocket::~RelaySocket() = default;

std::unique_ptr<RelaySocket> RelaySocket::plain(const asio::any_io_executor& executor) {
  return std::unique_ptr<RelaySocket>(new RelaySocket(PlainTag{}, executor));
}

std::unique_ptr<RelaySocket> RelaySocket::tls(const asio::any_io_executor& executor,
                                              std::unique_ptr<asio::ssl::context> context) {
  return std::unique_ptr<RelaySocket>(new RelaySocket(TlsTag{}, executor, std::move(context)));
}

beast::tcp_stream& RelaySocket::tcp() {
  return std::visit([](auto& ws) -> beast::tcp_stream& { return beast::get_lowest_layer(ws); }, ws_);
}

void RelaySocket::configure() {
  std::visit(
      [](auto& ws) {
        ws.auto_fragment(false);
        ws.write_buffer_bytes(kWriteBuffer);
        // Beast writes "upgrade"; the header is sent as "Upgrade".
        ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
          request.set(beast::http::field::connection, "Upgrade");
        }));
      },
      ws_);
  on_control([] {});
}

void RelaySocket::on_control(std::function<void()> callback) {
  std::visit(
      [&](auto& ws) {
        ws.control_callback([this, callback = std::move(callback)](websocket::frame_type kind, beast::string_view) {
          if (kind == websocket::frame_type::close) close_received_ = true;
          callback();
        });
      },
      ws_);
}

asio::awaitable<error_code> RelaySocket::handshake(websocket::response_type& response, std::string_view host,
                                                   std::string_view target) {
  auto [ec] = co_await std::visit(
      [&](auto& ws) {
        return ws.async_handshake(response, beast::string_view(host.data(), host.size()),
                                  beast::string_view(target.data(), target.size()), kAwait);
      },
      ws_);
  co_return ec;
}

asio::awaitable<error_code> RelaySocket::read(beast::flat_buffer& buffer, bool& binary) {
  buffer.clear();
  const error_code ec = co_await std::visit(
      [&](auto& ws) { return read_bounded_message(ws, buffer, kMessageLimit, kFrameLimit); }, ws_);
  binary = std::visit([](auto& ws) { return ws.got_binary(); }, ws_);
  co_return ec;
}

asio::awaitable<error_code> RelaySocket::write_frame(FrameKind kind, std::uint32_t request_id,
                                                     std::string_view payload) {
  const auto header = encode_frame_header(kind, request_id);
  const std::array<asio::const_buffer, 2> message{asio::buffer(header), asio::buffer(payload)};
  auto [ec, size] = co_await std::visit(
      [&](auto& ws) {
        ws.binary(true);
        return ws.async_write(message, kAwait);
      },
      ws_);
  (void)size;
  co_return ec;
}

asio::awaitable<error_code> RelaySocket::ping() {
  auto [ec] = co_await std::visit([](auto& ws) { return ws.async_ping({}, kAwait); }, ws_);
  co_return ec;
}

asio::awaitable<error_code> RelaySocket::close() {
  auto [ec] =
      co_await std::visit([](auto& ws) { return ws.async_close(websocket::close_code::normal, kAwait); }, ws_);
  co_return ec;
}

void RelaySocket::shut() {
  error_code ignored;
  tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  tcp().close();
}

}  // namespace quillet::server::relay
