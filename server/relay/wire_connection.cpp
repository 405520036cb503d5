#include "server/relay/wire_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include <cstring>
#include <type_traits>

#include "core/random.hpp"
#include "server/runtime/asio.hpp"

namespace quillet::server::relay {

namespace {

// Mask keys drawn from the generator at once: one draw per 256 messages.
constexpr std::size_t kKeyPoolBytes = 1024;

namespace websocket = beast::websocket;

// The payload of a close frame: the code, big-endian, then the reason, cut
// at a character's start to what a control frame holds.
std::string close_payload(std::uint16_t code, std::string_view reason = {}) {
  constexpr std::size_t kMaxReason = 123;
  if (reason.size() > kMaxReason) {
    std::size_t cut = kMaxReason;
    while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
    reason = reason.substr(0, cut);
  }
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  payload += reason;
  return payload;
}

// The answer to a close frame the reader has checked: its code, or 1000
// for one that came without a code.
std::string close_answer(std::string_view received) {
  if (received.size() < 2) return close_payload(websocket::close_code::normal);
  return std::string(received.substr(0, 2));
}

// The close code that tells the peer what its bytes broke: a message or
// frame past its bound is too big; anything else breaks the protocol.
websocket::close_code fault_close_code(const error_code& fault) {
  if (fault == websocket::error::message_too_big) return websocket::close_code::too_big;
  return websocket::close_code::protocol_error;
}

std::string_view payload_of(const WireMessage& message) { return message.payload; }
std::string_view payload_of(const WirePiece& piece) { return piece.bytes; }

}  // namespace

// Shuts the connection once `wait` has passed, unless it is let go first.
// The TCP stream's own expiry may not be set while a read and a write are
// both pending, so a timer of its own bounds what waits; `over` keeps an
// expiry that was already queued when the wait ended from shutting the
// connection. It closes the socket even while a fault's close is under
// way: that is what it bounds.
class WireConnection::ShutAfter {
 public:
  ShutAfter(WireConnection& connection, std::chrono::steady_clock::duration wait)
      : timer_(connection.get_executor(), wait) {
    timer_.async_wait([&connection, over = over_](const error_code& error) {
      if (!error && !*over) connection.close_socket();
    });
  }
  ShutAfter(const ShutAfter&) = delete;
  ShutAfter& operator=(const ShutAfter&) = delete;
  ~ShutAfter() {
    *over_ = true;
    timer_.cancel();
  }

 private:
  std::shared_ptr<bool> over_ = std::make_shared<bool>(false);
  asio::steady_timer timer_;
};

WireConnection::WireConnection(Role role, Plain stream, WireLimits limits, std::string_view already_read)
    : role_(role),
      stream_(std::in_place_type<Plain>, std::move(stream)),
      reader_(role == Role::Server, limits, already_read) {}

WireConnection::WireConnection(Role role, Tls stream, WireLimits limits, std::string_view already_read)
    : role_(role),
      stream_(std::in_place_type<Tls>, std::move(stream)),
      reader_(role == Role::Server, limits, already_read) {}

WireConnection::~WireConnection() = default;

beast::tcp_stream& WireConnection::tcp() {
  return std::visit([](auto& stream) -> beast::tcp_stream& { return beast::get_lowest_layer(stream); }, stream_);
}

const framing::MaskKey* WireConnection::next_mask_key() {
  if (role_ == Role::Server) return nullptr;
  if (key_pool_used_ + key_.size() > key_pool_.size()) {
    key_pool_.resize(kKeyPoolBytes);
    core::random_bytes(std::as_writable_bytes(std::span(key_pool_.data(), key_pool_.size())));
    key_pool_used_ = 0;
  }
  std::memcpy(key_.data(), key_pool_.data() + key_pool_used_, key_.size());
  key_pool_used_ += key_.size();
  return &key_;
}

asio::awaitable<void> WireConnection::lock_writes() {
  while (writing_) {
    auto turn = std::make_shared<runtime::OneShot>();
    write_waiters_.push_back(turn);
    co_await turn->wait();
  }
  writing_ = true;
}

void WireConnection::unlock_writes() {
  writing_ = false;
  if (write_waiters_.empty()) return;
  auto next = std::move(write_waiters_.front());
  write_waiters_.pop_front();
  next->fire();
}

asio::awaitable<error_code> WireConnection::write_locked(MessageBatch& batch) {
  if (close_sent_) co_return websocket::error::closed;
  const auto& buffers = batch.buffers();
  auto [error, bytes] =
      co_await std::visit([&](auto& stream) { return asio::async_write(stream, buffers, kAwait); }, stream_);
  co_return error;
}

asio::awaitable<error_code> WireConnection::write(MessageBatch& batch) {
  co_await lock_writes();
  const error_code error = co_await write_locked(batch);
  unlock_writes();
  co_return error;
}

asio::awaitable<error_code> WireConnection::write_frame(FrameKind kind, std::uint32_t request_id, std::string payload) {
  MessageBatch batch;
  batch.add_frame(kind, request_id, payload, next_mask_key());
  co_return co_await write(batch);
}

asio::awaitable<error_code> WireConnection::write_control(framing::Opcode opcode, std::string_view payload) {
  co_await lock_writes();
  control_.clear();
  control_.add_control(opcode, payload, next_mask_key());
  const error_code error = co_await write_locked(control_);
  if (opcode == framing::Opcode::Close) close_sent_ = true;
  unlock_writes();
  co_return error;
}

asio::awaitable<error_code> WireConnection::ping() { co_return co_await write_control(framing::Opcode::Ping, {}); }

template <class Unit>
asio::awaitable<error_code> WireConnection::read_unit(Unit& unit) {
  if (close_received_) co_return websocket::error::closed;
  if (reader_.fault()) co_return reader_.fault();
  reading_ = true;
  error_code error;
  for (;;) {
    error = co_await std::visit(
        [&](auto& stream) {
          if constexpr (std::is_same_v<Unit, WirePiece>) {
            return reader_.read_piece(stream, unit);
          } else {
            return reader_.read(stream, unit);
          }
        },
        stream_);
    if (error) {
      if (reader_.fault()) co_await fail(fault_close_code(error));
      break;
    }
    if (!framing::is_control(unit.opcode)) break;
    if (on_control_) on_control_();
    if (unit.opcode == framing::Opcode::Ping) {
      // Answered before anything else is read, as the protocol asks.
      const std::string payload(payload_of(unit));
      if (!close_sent_) co_await write_control(framing::Opcode::Pong, payload);
    } else if (unit.opcode == framing::Opcode::Close) {
      const std::string_view payload = payload_of(unit);
      close_received_ = true;
      if (payload.size() > 2) close_reason_ = std::string(payload.substr(2));
      ShutAfter limit(*this, kLastWritesWait);
      if (!close_sent_) co_await write_control(framing::Opcode::Close, close_answer(payload));
      co_await end_tls();
      error = websocket::error::closed;
      break;
    }
  }
  reading_ = false;
  if (error) read_over_->fire();
  co_return error;
}

// Not coroutines of their own: a connection waiting to read holds one
// frame less each.
asio::awaitable<error_code> WireConnection::read(WireMessage& message) { return read_unit(message); }

asio::awaitable<error_code> WireConnection::read_piece(WirePiece& piece) { return read_unit(piece); }

asio::awaitable<void> WireConnection::refuse(websocket::close_code code) {
  reader_.refuse(code == websocket::close_code::too_big ? error_code(websocket::error::message_too_big)
                                                        : error_code(websocket::error::closed));
  co_await fail(code);
}

asio::awaitable<void> WireConnection::fail(websocket::close_code code) {
  // RFC 6455, sections 7.1.7 and 7.1.1: a close frame that says why, then
  // what the peer still sends (the rest of a refused message, its answer
  // to the close frame) is read and dropped, so that the connection closes
  // with nothing unread. A socket closed with bytes unread is reset by the
  // kernel, and a reset may take the close frame from a peer that has not
  // read it yet.
  failing_ = true;
  ShutAfter limit(*this, kLastWritesWait);
  if (!close_sent_) co_await write_control(framing::Opcode::Close, close_payload(code));
  // Over TCP the peer sees the end of the stream right behind the close
  // frame. Over TLS the close_notify is that end, and it goes once the
  // reading is done: Asio's TLS shutdown waits for the peer's close_notify,
  // and fails on data that comes before it.
  if (std::holds_alternative<Plain>(stream_)) {
    error_code ignored;
    tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
  co_await std::visit([&](auto& stream) { return reader_.drain(stream); }, stream_);
  co_await end_tls();
  failing_ = false;
  close_socket();
}

asio::awaitable<void> WireConnection::end_tls() {
  auto* tls = std::get_if<Tls>(&stream_);
  if (tls == nullptr || tls_ended_) co_return;
  tls_ended_ = true;
  // The close_notify is a write of its own: it waits for the write under
  // way. Shutting down also reads until the peer's close_notify (or the end
  // of the connection); the caller's bound cuts that short.
  co_await lock_writes();
  auto [ignored] = co_await tls->async_shutdown(kAwait);
  (void)ignored;
  unlock_writes();
}

asio::awaitable<error_code> WireConnection::close(websocket::close_code code,
                                                 std::chrono::steady_clock::duration wait, std::string_view reason) {
  ShutAfter limit(*this, wait);
  error_code error;
  if (!close_sent_) error = co_await write_control(framing::Opcode::Close, close_payload(code, reason));
  if (!error && !close_received_) {
    if (reading_) {
      co_await read_over_->wait();  // the read under way meets the answer, or fails
    } else {
      WireMessage message;
      while (!co_await read(message)) {
      }
    }
    if (!close_received_) error = websocket::error::closed;
  }
  // The read that met the peer's close frame has ended TLS already.
  co_return error;
}

void WireConnection::shut() {
  // A failing connection closes itself once the peer has read its close
  // frame, within its bound.
  if (!failing_) close_socket();
}

void WireConnection::close_socket() {
  error_code ignored;
  tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  tcp().socket().close(ignored);
}

}  // namespace quillet::server::relay
