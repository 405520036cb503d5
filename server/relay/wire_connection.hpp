#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "server/relay/frame.hpp"
#include "server/relay/message_batch.hpp"
#include "server/relay/message_reader.hpp"
#include "server/runtime/one_shot.hpp"

// A tunnel's WebSocket connection once the upgrade is done, for either
// end: the host is its client, the relay service its server. It reads and
// writes the frames itself (see MessageReader and MessageBatch), so that
// one socket read takes many messages and one socket write sends every
// message that is ready, each tunnel frame still one WebSocket message.
//
// Its executor is the connection's strand, and every operation is started
// from a coroutine on it: one read at a time; writes take turns (a batch,
// a ping, the pong or close answer of a read), so their bytes never mix.
//
// How it ends, the same at both ends:
// - a close frame from the peer is checked and answered (with its code, or
//   1000 when it had none), and ends reading;
// - bytes that break the framing fail the connection with a close frame of
//   1002, a message or frame past its bound with 1009 (RFC 6455, section
//   7.4.1), and what the caller refuses with the code it names; then the
//   sending direction is half-closed (over TLS, once the reading is done,
//   with the close_notify) and what the peer still sends is read and
//   dropped until its close frame or the end of the stream, and only then
//   is the connection closed (RFC 6455, section 7.1.1): a socket closed
//   with bytes unread is reset by the kernel, and a peer still writing
//   would lose the close frame to the reset;
// - close() makes the closing handshake, bounded in time;
// - once the close frames have gone their ways, TLS is ended with a
//   close_notify before the TCP connection closes;
// - shut() gives a connection up at once: nothing more is written, not even
//   a close_notify, since a peer that stopped reading would hold it.
// The last writes and reads of an end that answers or fails wait at most
// kLastWritesWait for their turn and the peer.
namespace quillet::server::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

class WireConnection {
 public:
  enum class Role { Client, Server };
  using Plain = beast::tcp_stream;
  using Tls = beast::ssl_stream<beast::tcp_stream>;

  // How long an answered close or a fault's close frame, the reading
  // after it and the close_notify may take before the connection is shut.
  static constexpr std::chrono::seconds kLastWritesWait{2};

  // `already_read`: bytes of the connection read before it was handed
  // over (what came with the upgrade), read before anything from the
  // socket.
  WireConnection(Role role, Plain stream, WireLimits limits, std::string_view already_read = {});
  WireConnection(Role role, Tls stream, WireLimits limits, std::string_view already_read = {});
  WireConnection(const WireConnection&) = delete;
  WireConnection& operator=(const WireConnection&) = delete;
  ~WireConnection();

  asio::any_io_executor get_executor() { return tcp().get_executor(); }
  beast::tcp_stream& tcp();
  Tls* tls_stream() { return std::get_if<Tls>(&stream_); }

  void set_limits(WireLimits limits) { reader_.set_limits(limits); }
  // Called with every ping, pong and close frame the peer sends.
  void on_control(std::function<void()> callback) { on_control_ = std::move(callback); }
  // Called whenever a read must wait for the peer's next bytes (see
  // MessageReader::on_wait).
  void on_read_wait(std::function<void()> callback) { reader_.on_wait(std::move(callback)); }
  // Bytes read from the socket and not handed out as messages yet.
  std::size_t buffered() const { return reader_.buffered(); }
  // When the peer's bytes last arrived, in a whole message or not.
  MessageReader::Clock::time_point bytes_arrived_at() const { return reader_.bytes_arrived_at(); }
  // Whether a read has met the peer's close frame, and the reason it
  // gave (empty when none).
  bool close_received() const { return close_received_; }
  const std::string& close_reason() const { return close_reason_; }

  // The next data message (binary or text); its payload stays valid until
  // the next read. A ping is answered with a pong, a close with a close,
  // and the read then fails with websocket::error::closed (and every read
  // after it). A fault of the peer's bytes fails the read with its error
  // once the connection has been failed.
  asio::awaitable<error_code> read(WireMessage& message);
  // The same, a data message in pieces as they arrive (see MessageReader).
  asio::awaitable<error_code> read_piece(WirePiece& piece);
  // Fails the connection for what the peer sent that this end does not
  // take (the message under way): the close frame with `code`, then as for
  // a fault of the framing. Every later read fails.
  asio::awaitable<void> refuse(beast::websocket::close_code code);
  // Every message of `batch`, in one write.
  asio::awaitable<error_code> write(MessageBatch& batch);
  // One tunnel frame as one message.
  asio::awaitable<error_code> write_frame(FrameKind kind, std::uint32_t request_id, std::string payload);
  asio::awaitable<error_code> ping();
  // The closing handshake: the close frame (with `reason` after the code,
  // cut to the 123 bytes a close frame holds), then the peer's (read here,
  // or by the read under way), given at most `wait`, past which the
  // connection is shut.
  asio::awaitable<error_code> close(beast::websocket::close_code code, std::chrono::steady_clock::duration wait,
                                    std::string_view reason = {});
  // Closes the TCP connection at once; every operation under way fails.
  // While a fault's close is under way the connection closes once the peer
  // has read it (within kLastWritesWait), not before.
  void shut();

  // The mask key of the next message this end sends: random for a client,
  // none for a server.
  const framing::MaskKey* next_mask_key();

 private:
  class ShutAfter;
  template <class Unit>
  asio::awaitable<error_code> read_unit(Unit& unit);
  asio::awaitable<void> lock_writes();
  void unlock_writes();
  // Writes `batch` while holding the turn.
  asio::awaitable<error_code> write_locked(MessageBatch& batch);
  asio::awaitable<error_code> write_control(framing::Opcode opcode, std::string_view payload);
  // Fails the connection for a fault of what the peer sent: the close
  // frame with `code`, the half-close, the peer's bytes read to its close
  // frame, then the TCP connection closed.
  asio::awaitable<void> fail(beast::websocket::close_code code);
  void close_socket();
  // Ends TLS with a close_notify (once; nothing over plain TCP).
  asio::awaitable<void> end_tls();

  const Role role_;
  std::variant<Plain, Tls> stream_;
  MessageReader reader_;
  std::function<void()> on_control_;
  bool close_received_ = false;
  std::string close_reason_;
  bool close_sent_ = false;
  bool tls_ended_ = false;
  bool failing_ = false;
  bool reading_ = false;
  bool writing_ = false;
  std::deque<std::shared_ptr<runtime::OneShot>> write_waiters_;
  // Fires when the read under way meets the close frame or fails.
  std::shared_ptr<runtime::OneShot> read_over_ = std::make_shared<runtime::OneShot>();
  // Random bytes for mask keys, drawn many keys at a time.
  std::string key_pool_;
  std::size_t key_pool_used_ = 0;
  framing::MaskKey key_{};
  MessageBatch control_;
};

}  // namespace quillet::server::relay
