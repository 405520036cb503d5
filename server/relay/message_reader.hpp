#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "server/relay/websocket_framing.hpp"

// The WebSocket messages of a tunnel's connection, read through one buffer
// that takes many of them per socket read, in one of two ways:
// - whole: a message's payload is unmasked in place and handed out as a
//   view into that buffer (a fragmented one is joined in a buffer of its
//   own), so the buffer grows to the largest frame and a fragmented
//   message's buffer to the message, within the reader's bounds. The host
//   reads the relay's small frames so.
// - in pieces: each read hands out the rest of a data message's frame, or
//   64 KiB of it (a socket read's worth) when more is still to come,
//   unmasked in place, with whether they are the message's first and last
//   bytes, whatever its size or its fragments. A stream of small frames
//   comes out a frame at a time, as it would read whole, and the buffer
//   never holds more than kReadWindow, however large the message: the
//   relay reads its hosts' messages so, and passes their bytes on as they
//   come.
// A connection may change from one way to the other between messages. In
// both, the bytes of a tunnel frame are copied once, by whoever keeps them.
//
// Control frames come out whole, as messages (or pieces) of their own (a
// close frame's payload checked first); the caller answers a ping and a
// close. Faults fail the read with Beast's WebSocket error codes
// (message_too_big past a bound, told at the frame's head before its
// payload comes; the protocol errors otherwise), so error texts read as
// they did when Beast read the connection. After a fault, drain() reads on
// to the peer's close frame, so that its reads end cleanly.
namespace quillet::server::relay {

struct WireMessage {
  framing::Opcode opcode = framing::Opcode::Binary;  // Binary, Text, Close, Ping or Pong
  std::string_view payload;  // valid until the next read
};

// Bytes of a data message as they arrive, or a control frame whole.
struct WirePiece {
  framing::Opcode opcode = framing::Opcode::Binary;  // its message's (Binary or Text), or Close, Ping or Pong
  std::string_view bytes;  // unmasked; valid until the next read; may be empty for a message's last piece
  bool first = false;      // the message's first bytes
  bool last = false;       // its last
};

// Bounds of one incoming message and of each of its frames; a larger one
// fails the read (at its head, whether read whole or in pieces). There is
// no default: every reader is made with the bounds its peer is held to.
struct WireLimits {
  std::size_t message_bytes;
  std::size_t frame_bytes;
};

class MessageReader {
 public:
  using Clock = std::chrono::steady_clock;
  // What the buffer of a connection read in pieces holds at most: a frame
  // head and a socket read of 64 KiB, twice (the buffer doubles as it
  // grows). A connection read whole that streams frames of up to 64 KiB
  // holds as much.
  static constexpr std::size_t kReadWindow = 2 * (64 * 1024 + framing::kMaxHeadSize);

  // A server reads masked frames (from its client), a client unmasked ones.
  // `first_bytes` are bytes of the connection already read by whoever read
  // up to here (what came with the upgrade's answer or request): they are
  // read before anything from the socket.
  MessageReader(bool expect_masked, WireLimits limits, std::string_view first_bytes = {});
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;

  // Called each time a read has handed out all that the buffer holds and
  // must wait for the socket: whoever passes on what the reads handed out
  // can do it then, in one batch, and not only at the end of a socket read
  // that happens to end with a frame (in a stream, few do), nor miss what
  // came before a control frame that the read answers itself.
  void on_wait(std::function<void()> callback) { on_wait_ = std::move(callback); }

  // New bounds for the messages from here on (a connection that starts
  // with a small first message, then streams).
  void set_limits(WireLimits limits) { limits_ = limits; }

  // The next whole message from `stream` (an Asio stream).
  template <class Stream>
  boost::asio::awaitable<boost::system::error_code> read(Stream& stream, WireMessage& message) {
    return next(stream, message);
  }

  // The next piece of a data message, or a control frame, from `stream`.
  template <class Stream>
  boost::asio::awaitable<boost::system::error_code> read_piece(Stream& stream, WirePiece& piece) {
    return next(stream, piece);
  }

  // The message under way is refused by the caller (a kind of message it
  // does not take, a part of it past a bound of its own): every later
  // read fails with `why`, and drain() skips the rest of its frame.
  void refuse(boost::system::error_code why);

  // Once a read has failed for a fault of the peer's bytes (or refuse()):
  // reads what the peer still sends, and drops it, until its close frame
  // (true) or the end of the stream or an error of the socket (false).
  // While the framing is sound (after a message past its bound or a
  // refused one) frame by frame: the refused frame's payload is skipped,
  // and the frames after it are parsed only as far as their lengths, to
  // find the close frame. After any other fault nothing can be parsed, and
  // the stream is read to its end. The caller bounds it in time.
  template <class Stream>
  boost::asio::awaitable<bool> drain(Stream& stream) {
    drop_handed_out();
    for (;;) {
      if (skip_to_close()) co_return true;
      auto [error, bytes] =
          co_await stream.async_read_some(in_.prepare(kLargeRead), boost::asio::as_tuple(boost::asio::use_awaitable));
      if (error) co_return false;
      in_.commit(bytes);
      bytes_arrived_at_ = Clock::now();
    }
  }

  // What the peer sent that breaks the framing or a bound (or what the
  // caller refused), once a read has met it (every later read fails with it
  // too); none while the bytes are sound, and none for an error of the
  // socket itself.
  boost::system::error_code fault() const { return fault_; }

  // Bytes read and not handed out yet.
  std::size_t buffered() const { return in_.size() - handed_out_; }
  // What the reader's buffers take now.
  std::size_t held() const { return in_.capacity() + fragments_.capacity(); }
  // When the last socket read brought bytes (the reader's making, before
  // any): a peer in the middle of one large frame cannot answer a ping
  // until the frame ends, yet is plainly there.
  Clock::time_point bytes_arrived_at() const { return bytes_arrived_at_; }

 private:
  // A quiet connection reads into kSmallRead; a read that brings as much
  // makes the next ones kLargeRead, so that one socket read takes many
  // frames of a stream.
  static constexpr std::size_t kSmallRead = 2 * 1024;
  static constexpr std::size_t kLargeRead = 64 * 1024;

  enum class Step { Handed, NeedMore, Failed };
  Step take(WireMessage& message);
  Step take(WirePiece& piece);
  // Takes the next message or piece from the buffer, reading the socket
  // while it holds too little.
  template <class Stream, class Unit>
  boost::asio::awaitable<boost::system::error_code> next(Stream& stream, Unit& unit) {
    for (;;) {
      switch (take(unit)) {
        case Step::Handed:
          co_return boost::system::error_code();
        case Step::Failed:
          co_return fault_;
        case Step::NeedMore:
          break;
      }
      if (on_wait_) on_wait_();
      if (const auto error = co_await fill(stream)) co_return error;
    }
  }
  // The head at the front of the buffer, checked against the framing's
  // rules, the masking this end expects and the bounds: Handed when it is
  // sound (`head` set), NeedMore while its bytes are still to come.
  Step next_head(framing::FrameHead& head);
  // A control frame whole, once its bytes are here.
  Step take_control(const framing::FrameHead& head, framing::Opcode& opcode, std::string_view& payload);
  Step fail(boost::system::error_code error);
  // What was handed out goes, and what the buffers need no more.
  void drop_handed_out();
  // Drops the buffered bytes up to the peer's close frame: true once the
  // whole close frame is here.
  bool skip_to_close();

  // One socket read into the buffer.
  template <class Stream>
  boost::asio::awaitable<boost::system::error_code> fill(Stream& stream) {
    const boost::asio::mutable_buffer buffer = space();
    auto [error, bytes] = co_await stream.async_read_some(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) co_return error;
    commit(bytes);
    co_return boost::system::error_code();
  }
  boost::asio::mutable_buffer space();
  void commit(std::size_t bytes);

  const bool expect_masked_;
  WireLimits limits_;
  std::function<void()> on_wait_;
  boost::beast::flat_buffer in_;
  std::size_t handed_out_ = 0;  // bytes of in_ behind the last message or piece, dropped at the next take
  std::size_t needed_ = 0;      // bytes in_ must hold for the next step; 0 when unknown
  bool streaming_ = false;      // the last socket read was a large one
  // A fragmented message is under way (read whole or in pieces).
  bool in_fragments_ = false;
  std::uint64_t message_bytes_ = 0;  // of its frames so far
  // Read whole: a fragmented message so far.
  std::string fragments_;
  framing::Opcode fragments_opcode_ = framing::Opcode::Binary;
  bool fragments_handed_out_ = false;
  // Read in pieces: the data frame whose payload is being handed out.
  bool in_frame_ = false;
  framing::FrameHead frame_;
  std::uint64_t frame_left_ = 0;  // of its payload, not handed out yet
  std::uint64_t frame_done_ = 0;  // handed out (where its mask key stands)
  framing::Opcode message_opcode_ = framing::Opcode::Binary;
  bool message_begun_ = false;  // a piece of the message has been handed out
  boost::system::error_code fault_;
  // After a fault: whether frames can still be told apart, and the bytes
  // at the buffer's front that are no frame's head.
  bool sound_ = false;
  std::uint64_t skip_ = 0;
  Clock::time_point bytes_arrived_at_ = Clock::now();
};

}  // namespace quillet::server::relay
