#include "server/relay/relay_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>

#include "server/relay/limits.hpp"
#include "server/relay/upgrade_stream.hpp"
#include "server/runtime/asio.hpp"

namespace quillet::server::relay {

namespace websocket_beast = beast::websocket;

namespace {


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
  if (wire_) return wire_->tcp();
  return with_beast(ws_, [](auto& ws) -> beast::tcp_stream& { return beast::get_lowest_layer(ws); });
}

WireConnection::Tls* RelaySocket::tls_stream() {
  if (wire_) return wire_->tls_stream();
  auto* ws = std::get_if<Tls>(&ws_);
  return ws != nullptr ? &ws->next_layer() : nullptr;
}

void RelaySocket::configure() {
  with_beast(ws_, [](auto& ws) {
    // Beast writes "upgrade"; the header is sent as "Upgrade".
    ws.set_option(websocket_beast::stream_base::decorator([](websocket_beast::request_type& request) {
      request.set(beast::http::field::connection, "Upgrade");
    }));
  });
  on_control([] {});
}

void RelaySocket::on_control(std::function<void()> callback) {
  on_control_ = std::move(callback);
  if (wire_) wire_->on_control(on_control_);
}

asio::awaitable<error_code> RelaySocket::handshake(websocket_beast::response_type& response, std::string_view host,
                                                   std::string_view target) {
  auto [ec] = co_await with_beast(ws_, [&](auto& ws) {
    return ws.async_handshake(response, beast::string_view(host.data(), host.size()),
                              beast::string_view(target.data(), target.size()), kAwait);
  });
  if (ec) co_return ec;
  // From here on the connection reads and writes its frames itself, and
  // Beast's stream is let go. A relay sends nothing before the host's
  // REGISTER, so Beast holds no byte past the upgrade's answer.
  with_beast(ws_, [&](auto& ws) { wire_.emplace(WireConnection::Role::Client, std::move(ws.next_layer())); });
  ws_.emplace<std::monostate>();
  wire_->set_limits(kMessageLimit, kFrameLimit);
  wire_->on_control(on_control_);
  co_return error_code();
}

asio::awaitable<error_code> RelaySocket::read(WireMessage& message) {
  if (!wire_) co_return websocket_beast::error::closed;
  co_return co_await wire_->read(message);
}

asio::awaitable<error_code> RelaySocket::write_frame(FrameKind kind, std::uint32_t request_id, std::string payload) {
  if (!wire_) co_return websocket_beast::error::closed;
  co_return co_await wire_->write_frame(kind, request_id, std::move(payload));
}

asio::awaitable<error_code> RelaySocket::write(MessageBatch& batch) {
  if (!wire_) co_return websocket_beast::error::closed;
  co_return co_await wire_->write(batch);
}

const framing::MaskKey* RelaySocket::next_mask_key() { return wire_ ? wire_->next_mask_key() : nullptr; }

asio::awaitable<error_code> RelaySocket::ping() {
  if (!wire_) co_return websocket_beast::error::closed;
  co_return co_await wire_->ping();
}

asio::awaitable<error_code> RelaySocket::close(std::chrono::steady_clock::duration wait) {
  if (!wire_) co_return websocket_beast::error::closed;
  co_return co_await wire_->close(websocket_beast::close_code::normal, wait);
}

void RelaySocket::shut() {
  error_code ignored;
  tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  tcp().close();
}

}  // namespace quillet::server::relay
