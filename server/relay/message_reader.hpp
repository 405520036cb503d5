#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

#include "server/relay/websocket_framing.hpp"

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
// message_bytes) in a buffer of their own.
namespace quillet::server::relay {

struct WireMessage {
  framing::Opcode opcode = framing::Opcode::Binary;  // Binary, Text, Close, Ping or Pong
  std::string_view payload;  // valid until the next read
};

// Bounds of one incoming message and of each of its frames; a larger one
// fails the read. There is no default: every reader is made with the
// bounds its peer is held to.
struct WireLimits {
  std::size_t message_bytes;
  std::size_t frame_bytes;
};

class MessageReader {
 public:
  // A server reads masked frames (from its client), a client unmasked ones.
  // `first_bytes` are bytes of the connection already read by whoever read
  // up to here (what came with the upgrade's answer or request): they are
  // read before anything from the socket.
  MessageReader(bool expect_masked, WireLimits limits, std::string_view first_bytes = {});

  // New bounds for the messages from here on (a connection that starts
  // with a small first message, then streams).
  void set_limits(WireLimits limits) { limits_ = limits; }

  // The next message from `stream` (an Asio stream).
  template <class Stream>
  boost::asio::awaitable<boost::system::error_code> read(Stream& stream, WireMessage& message) {
    for (;;) {
      switch (take(message)) {
        case Step::Message:
          co_return boost::system::error_code();
        case Step::Failed:
          co_return fault_;
        case Step::NeedMore:
          break;
      }
      auto [error, bytes] = co_await stream.async_read_some(space(), boost::asio::as_tuple(boost::asio::use_awaitable));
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

 private:
  enum class Step { Message, NeedMore, Failed };
  Step take(WireMessage& message);
  Step fail(boost::system::error_code error);
  boost::asio::mutable_buffer space();
  void commit(std::size_t bytes);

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
};

}  // namespace quillet::server::relay
