#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>

#include "server/relay/websocket_framing.hpp"
#include "server/relay/wire_budget.hpp"

// Whole WebSocket messages of a tunnel's connection, read through one
// buffer that takes many of them per socket read. A message's payload is
// unmasked in place and handed out as a view into that buffer (a
// fragmented one is joined in a buffer of its own), so the bytes of a
// tunnel frame are copied once, by whoever keeps them.
//
// Control frames come out as messages of their own (a close frame's
// payload checked first); the caller answers a ping and a close. Faults
// fail the read with Beast's WebSocket error codes (message_too_big past a
// bound, the protocol errors otherwise), so error texts read as they did
// when Beast read the connection.
//
// Memory: a connection that is quiet holds a small buffer only; one that
// streams reads into a large one, which it keeps while the stream lasts.
// What an unfinished message may make it hold is bounded by its limits:
// the frame under way (at most frame_bytes and its head) in the read
// buffer, and a fragmented message's frames so far (at most
// message_bytes) in a buffer of their own. Past what streaming takes
// anyway (kUnchargedBytes), the reader takes what its buffers grow by
// from the limits' budget, if any, before they grow, fails the read
// (message_too_big) when the budget has no room, and gives it back as the
// buffers shrink once the message is out. A message that holds such
// memory must keep arriving at the limits' rate, window after window, if
// they name one, or the read fails (beast's timeout): a peer may not hold
// memory for nothing.
namespace quillet::server::relay {

struct WireMessage {
  framing::Opcode opcode = framing::Opcode::Binary;  // Binary, Text, Close, Ping or Pong
  std::string_view payload;  // valid until the next read
};

// Bounds of one incoming message and of each of its frames; a larger one
// fails the read. There is no default: every reader is made with the
// bounds its peer is held to. The rest may be left out.
struct WireLimits {
  std::size_t message_bytes;
  std::size_t frame_bytes;
  // What the memory of unfinished messages is taken from (it must outlive
  // the reader); none: only the two bounds above.
  WireBudget* budget = nullptr;
  // While a message holds memory past kUnchargedBytes, every `rate_window`
  // must bring at least `min_rate` bytes a second of it (bytes sent
  // earlier are no credit for a stall later); 0: no such rule.
  std::size_t min_rate = 0;
  std::chrono::milliseconds rate_window{0};
};

class MessageReader {
 public:
  using Clock = std::chrono::steady_clock;
  // What a connection's buffers hold while it streams frames of up to
  // 64 KiB: no budget is asked for it.
  static constexpr std::size_t kUnchargedBytes = 2 * (64 * 1024 + framing::kMaxHeadSize);

  // A server reads masked frames (from its client), a client unmasked ones.
  // `first_bytes` are bytes of the connection already read by whoever read
  // up to here (what came with the upgrade's answer or request): they are
  // read before anything from the socket.
  MessageReader(bool expect_masked, WireLimits limits, std::string_view first_bytes = {});
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;
  ~MessageReader();

  // New bounds for the messages from here on (a connection that starts
  // with a small first message, then streams).
  void set_limits(WireLimits limits);

  // The next message from `stream` (an Asio stream). The time between
  // reads (the caller's work, a caller that holds back) does not count
  // against the rate of a message under way.
  template <class Stream>
  boost::asio::awaitable<boost::system::error_code> read(Stream& stream, WireMessage& message) {
    resume_clock();
    for (;;) {
      switch (take(message)) {
        case Step::Message:
          pause_clock();
          co_return boost::system::error_code();
        case Step::Failed:
          co_return fault_;
        case Step::NeedMore:
          break;
      }
      const boost::asio::mutable_buffer buffer = space();
      if (fault_) co_return fault_;
      const auto due = message_due();
      if (due && Clock::now() >= *due) co_return too_slow();
      std::tuple<boost::system::error_code, std::size_t> done;
      if (due) {
        done = co_await read_before(stream, buffer, *due);
      } else {
        done = co_await stream.async_read_some(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
      }
      const auto [error, bytes] = done;
      if (due && error == boost::asio::error::operation_aborted && Clock::now() >= *due) co_return too_slow();
      if (error) co_return error;
      commit(bytes);
    }
  }

  // What the peer sent that breaks the framing or a bound, once a read has
  // met it (every later read fails with it too); none while the bytes are
  // sound, and none for an error of the socket itself.
  boost::system::error_code fault() const { return fault_; }

  // Bytes read and not handed out yet.
  std::size_t buffered() const { return in_.size() - handed_out_; }
  // What the budget holds for this reader now.
  std::size_t charged() const { return charged_; }
  // When the last socket read brought bytes (the reader's making, before
  // any): a peer in the middle of one large frame cannot answer a ping
  // until the frame ends, yet is plainly there.
  Clock::time_point bytes_arrived_at() const { return bytes_arrived_at_; }

 private:
  enum class Step { Message, NeedMore, Failed };
  Step take(WireMessage& message);
  Step fail(boost::system::error_code error);
  boost::asio::mutable_buffer space();
  void commit(std::size_t bytes);
  // Brings what the budget holds for this reader to what buffers of these
  // capacities cost; false, with nothing changed, when it has no room.
  bool charge(std::size_t in_capacity, std::size_t fragments_capacity);
  // When the window of the message under way, holding charged memory,
  // must have brought its bytes.
  std::optional<Clock::time_point> message_due() const;
  boost::system::error_code too_slow();
  void pause_clock();
  void resume_clock();

  // A socket read given up at `due`: the socket's reads are cancelled then
  // (the connection fails right after). A stream without a socket (a test
  // stream) reads without a deadline.
  template <class Stream>
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_before(
      Stream& stream, boost::asio::mutable_buffer buffer, Clock::time_point due) {
    auto& lowest = boost::beast::get_lowest_layer(stream);
    if constexpr (requires { lowest.socket().cancel(); }) {
      boost::asio::steady_timer timer(stream.get_executor(), due);
      // The timer and the read complete on the connection's strand: the
      // flag says whether the read is still the one the timer was set for.
      auto reading = std::make_shared<bool>(true);
      timer.async_wait([reading, &lowest](const boost::system::error_code& error) {
        if (error || !*reading) return;
        boost::system::error_code ignored;
        lowest.socket().cancel(ignored);
      });
      auto done = co_await stream.async_read_some(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
      *reading = false;
      co_return done;
    } else {
      co_return co_await stream.async_read_some(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

  const bool expect_masked_;
  WireLimits limits_;
  boost::beast::flat_buffer in_;
  std::size_t handed_out_ = 0;  // bytes of in_ behind the last message, dropped at the next take
  std::size_t needed_ = 0;      // bytes in_ must hold for the next step; 0 when unknown
  bool streaming_ = false;      // the last socket read was a large one
  std::string fragments_;       // a fragmented message so far
  framing::Opcode fragments_opcode_ = framing::Opcode::Binary;
  bool in_fragments_ = false;
  bool fragments_handed_out_ = false;
  boost::system::error_code fault_;
  // Memory past kUnchargedBytes, taken from limits_.budget (counted with or
  // without one, for the rate rule).
  std::size_t charged_ = 0;
  Clock::time_point window_since_;  // when the rate's window began
  std::size_t window_bytes_ = 0;    // read from the socket since then
  std::optional<Clock::time_point> paused_at_;  // a message was handed out, no read since
  Clock::time_point bytes_arrived_at_ = Clock::now();
};

}  // namespace quillet::server::relay
