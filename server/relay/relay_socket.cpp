#include "server/relay/relay_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/error.hpp>

#include "server/relay/limits.hpp"
#include "server/relay/upgrade_stream.hpp"
#include "server/runtime/asio.hpp"

namespace quillet::server::relay {

namespace websocket_beast = beast::websocket;

namespace {

// What `read` (every byte read up to the end of the upgrade's answer, and
// maybe beyond) holds past that answer: frames the relay sent right after
// its 101. The answer is found as Beast's handshake found it, by Beast's
// parser; a 101 has no body.
std::string_view past_the_answer(std::string_view read) {
  beast::http::response_parser<websocket_beast::response_type::body_type> parser;
  std::size_t used = 0;
  while (!parser.is_done() && used < read.size()) {
    error_code error;
    const std::size_t taken = parser.put(asio::buffer(read.data() + used, read.size() - used), error);
    if (error || taken == 0) break;
    used += taken;
  }
  return read.substr(used);
}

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
  return ws != nullptr ? &ws->next_layer().next_layer() : nullptr;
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
  // Beast's stream is let go. A relay may send frames right behind its
  // 101 (a ping as soon as the connection opens), and Beast's read of the
  // answer may have taken some of them: the connection reads those first.
  with_beast(ws_, [&](auto& ws) {
    auto& recorder = ws.next_layer();
    wire_.emplace(WireConnection::Role::Client, std::move(recorder.next_layer()),
                  WireLimits{kMessageLimit, kFrameLimit}, past_the_answer(recorder.recorded()));
  });
  ws_.emplace<std::monostate>();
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
  if (wire_) {
    wire_->shut();
    return;
  }
  error_code ignored;
  tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  tcp().close();
}

}  // namespace quillet::server::relay
