/*
 * Parses incoming WebSocket frames out of one buffer, handing out either whole messages or pieces
 * of them. The caller reads from the socket into space(), reports the count with commit(), and
 * calls take() until it needs more. What take() hands out is a view into the reader's own memory,
 * released by the next take(). The first fault sticks and ends all taking; after it,
 * skip_to_close() can still look for the peer's close frame.
 */
#include "server/relay/message_reader.hpp"

#include <boost/beast/websocket/error.hpp>

#include <algorithm>
#include <span>

#include "core/text.hpp"

namespace quillet::server::relay {

namespace {

namespace ws_error = boost::beast::websocket;
using framing::HeadStatus;
using framing::Opcode;

boost::system::error_code head_error(HeadStatus status) {
  switch (status) {
    case HeadStatus::ReservedBits:
      return ws_error::error::bad_reserved_bits;
    case HeadStatus::UnknownOpcode:
      return ws_error::error::bad_opcode;
    case HeadStatus::FragmentedControl:
      return ws_error::error::bad_control_fragment;
    case HeadStatus::LongControl:
      return ws_error::error::bad_control_size;
    default:
      return ws_error::error::bad_size;
  }
}

// A close frame's payload is empty, or a code that may be sent followed by
// a reason in UTF-8 (RFC 6455, sections 5.5.1 and 7.1.6).
boost::system::error_code close_payload_fault(std::string_view payload) {
  if (payload.empty()) return {};
  if (payload.size() == 1) return ws_error::error::bad_close_size;
  // The code is big-endian: bytes 0x03 0xE8 give 3 * 256 + 232 = 1000. Without the unsigned casts,
  // a byte such as 0xE8 could be sign-extended and spoil the sum.
  const auto code = static_cast<std::uint16_t>(static_cast<unsigned char>(payload[0]) << 8 |
                                               static_cast<unsigned char>(payload[1]));
  if (!framing::is_sendable_close_code(code)) return ws_error::error::bad_close_code;
  if (!core::is_valid_utf8(payload.substr(2))) return ws_error::error::bad_close_payload;
  return {};
}

std::span<const unsigned char> bytes_of(const boost::beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  return {static_cast<const unsigned char*>(data.data()), data.size()};
}

}  // namespace

// Bytes that arrived before the reader existed go in as if just read, so take() can find frames in
// them before any socket read.
MessageReader::MessageReader(bool expect_masked, WireLimits limits, std::string_view first_bytes)
    : expect_masked_(expect_masked), limits_(limits) {
  in_.commit(boost::asio::buffer_copy(in_.prepare(first_bytes.size()), boost::asio::buffer(first_bytes)));
}

MessageReader::Step MessageReader::fail(boost::system::error_code error) {
  fault_ = error;
  return Step::Failed;
}

// Lets the caller stop a message while keeping the place in the stream. The handed-out bytes go
// first, so that skip_ counts only what is left of the frame: with 1000 payload bytes still to be
// handed out, skip_ becomes 1000 and the next head follows them.
void MessageReader::refuse(boost::system::error_code why) {
  drop_handed_out();
  fault_ = why;
  sound_ = true;
  skip_ = in_frame_ ? frame_left_ : 0;
  in_frame_ = false;
}

void MessageReader::drop_handed_out() {
  // Noted before the fields are reset, as the decision to shrink the buffer below depends on it.
  const bool after_message = handed_out_ > 0 || fragments_handed_out_;
  in_.consume(handed_out_);
  handed_out_ = 0;
  if (fragments_handed_out_) {
    fragments_handed_out_ = false;
    fragments_.clear();
    fragments_.shrink_to_fit();
  }
  // A large frame's buffer goes once the frame is out: the next frame
  // needs its own size, not this one's.
  if (after_message && in_.capacity() > kReadWindow && in_.size() <= kReadWindow / 2) in_.shrink_to_fit();
}

// Checks the head at the front of the buffer without consuming it; Handed here means only that the
// head is acceptable. The size is judged from the announced length, before its payload is waited
// for.
MessageReader::Step MessageReader::next_head(framing::FrameHead& head) {
  const HeadStatus status = framing::parse_head(bytes_of(in_), head);
  if (status == HeadStatus::Incomplete) {
    // The frame's size is not known yet, so space() falls back to its usual read size.
    needed_ = 0;
    return Step::NeedMore;
  }
  if (status != HeadStatus::Complete) return fail(head_error(status));
  if (head.masked != expect_masked_) {
    return fail(expect_masked_ ? ws_error::error::bad_unmasked_frame : ws_error::error::bad_masked_frame);
  }
  // Control frames may come between the fragments of a message, so they leave before the fragment
  // checks and do not count towards the message's size.
  if (framing::is_control(head.opcode)) return Step::Handed;
  if (head.opcode == Opcode::Continuation && !in_fragments_) return fail(ws_error::error::bad_continuation);
  if (head.opcode != Opcode::Continuation && in_fragments_) return fail(ws_error::error::bad_data_frame);
  const std::uint64_t before = in_fragments_ ? message_bytes_ : 0;
  // With a message limit of 100 and 80 bytes already counted, a fragment of 30 is refused, since
  // 110 is too many.
  if (head.length > limits_.frame_bytes || before + head.length > limits_.message_bytes) {
    // The frame's length is known, so the frames behind it can still be
    // found: drain() skips it whole.
    sound_ = true;
    skip_ = head.size + head.length;
    return fail(ws_error::error::message_too_big);
  }
  return Step::Handed;
}

MessageReader::Step MessageReader::take_control(const framing::FrameHead& head, Opcode& opcode,
                                                std::string_view& payload) {
  const std::size_t frame_size = head.size + static_cast<std::size_t>(head.length);
  // Nothing is unmasked until the whole frame is here: a retry starts from the head again, and
  // masking the same bytes twice would restore the masked text.
  if (in_.size() < frame_size) {
    needed_ = frame_size;
    return Step::NeedMore;
  }
  auto* data = static_cast<unsigned char*>(in_.data().data()) + head.size;
  const auto length = static_cast<std::size_t>(head.length);
  if (head.masked) framing::apply_mask(data, length, head.key);
  const std::string_view view(reinterpret_cast<const char*>(data), length);
  if (head.opcode == Opcode::Close) {
    if (const auto fault = close_payload_fault(view)) return fail(fault);
  }
  opcode = head.opcode;
  payload = view;
  handed_out_ = frame_size;
  return Step::Handed;
}

// An unfragmented message is handed out where it lies in the buffer; fragments are gathered in
// fragments_ first. This form does not look at in_frame_, so it must not take over from the piece
// form in the middle of a frame.
MessageReader::Step MessageReader::take(WireMessage& message) {
  if (fault_) return Step::Failed;
  drop_handed_out();
  for (;;) {
    framing::FrameHead head;
    if (const Step step = next_head(head); step != Step::Handed) return step;
    // A ping between two fragments is handed out at once, while the fragments gathered so far stay
    // for the next call. "Hel", ping, "lo" gives the ping, then "Hello" with the first fragment's
    // opcode.
    if (framing::is_control(head.opcode)) return take_control(head, message.opcode, message.payload);
    const std::size_t frame_size = head.size + static_cast<std::size_t>(head.length);
    if (in_.size() < frame_size) {
      needed_ = frame_size;
      return Step::NeedMore;
    }
    unsigned char* payload = static_cast<unsigned char*>(in_.data().data()) + head.size;
    const auto length = static_cast<std::size_t>(head.length);
    if (head.masked) framing::apply_mask(payload, length, head.key);
    const std::string_view view(reinterpret_cast<const char*>(payload), length);
    if (head.fin && !in_fragments_) {
      message = WireMessage{head.opcode, view};
      handed_out_ = frame_size;
      return Step::Handed;
    }
    if (!in_fragments_) {
      in_fragments_ = true;
      fragments_opcode_ = head.opcode;
      message_bytes_ = 0;
    }
    message_bytes_ += length;
    fragments_.append(view);
    in_.consume(frame_size);
    if (head.fin) {
      in_fragments_ = false;
      fragments_handed_out_ = true;
      message = WireMessage{fragments_opcode_, fragments_};
      return Step::Handed;
    }
  }
}

// Consumes a head as soon as it is accepted and keeps the place in the payload in frame_left_ and
// frame_done_, so a call that needed more bytes resumes inside the frame.
MessageReader::Step MessageReader::take(WirePiece& piece) {
  if (fault_) return Step::Failed;
  drop_handed_out();
  for (;;) {
    if (in_frame_) {
      // A piece is the rest of its frame, or a socket read's worth of it:
      // a stream of small frames comes out a frame at a time, as it would
      // read whole, and a large frame in pieces that the window holds.
      const auto here = static_cast<std::size_t>(std::min<std::uint64_t>(frame_left_, kLargeRead));
      if (in_.size() < here) {
        needed_ = here;
        return Step::NeedMore;
      }
      auto* data = static_cast<unsigned char*>(in_.data().data());
      // The mask goes on where the last piece stopped: after 6 bytes, the next one takes key byte
      // 6 % 4 = 2.
      if (frame_.masked) framing::apply_mask(data, here, frame_.key, static_cast<std::size_t>(frame_done_ % 4));
      frame_done_ += here;
      frame_left_ -= here;
      handed_out_ = here;
      const bool last = frame_left_ == 0 && frame_.fin;
      if (frame_left_ == 0) in_frame_ = false;
      // An empty fragment that ends nothing brings nothing to hand out.
      if (here == 0 && !last) continue;
      piece = WirePiece{message_opcode_, std::string_view(reinterpret_cast<const char*>(data), here), !message_begun_,
                        last};
      message_begun_ = !last;
      return Step::Handed;
    }
    framing::FrameHead head;
    if (const Step step = next_head(head); step != Step::Handed) return step;
    if (framing::is_control(head.opcode)) {
      // A control frame is whole in itself. message_begun_ is left alone, so the data message
      // around it still knows whether its first piece is out.
      piece.first = piece.last = true;
      return take_control(head, piece.opcode, piece.bytes);
    }
    in_.consume(head.size);
    if (head.opcode != Opcode::Continuation) {
      message_opcode_ = head.opcode;
      message_bytes_ = 0;
      message_begun_ = false;
    }
    message_bytes_ += head.length;
    in_fragments_ = !head.fin;
    in_frame_ = true;
    frame_ = head;
    frame_left_ = head.length;
    frame_done_ = 0;
  }
}

// True once a whole close frame is buffered; it is not consumed. False means more bytes are
// needed, or that frame boundaries are lost and all input is thrown away.
bool MessageReader::skip_to_close() {
  if (!sound_) {
    in_.consume(in_.size());
    return false;
  }
  for (;;) {
    // The frame may be larger than what has arrived: with 1000 to skip and 300 buffered, 300 go
    // now and 700 wait for later calls.
    const auto dropped = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, in_.size()));
    in_.consume(dropped);
    skip_ -= dropped;
    if (skip_ > 0) return false;
    framing::FrameHead head;
    const HeadStatus status = framing::parse_head(bytes_of(in_), head);
    if (status == HeadStatus::Incomplete) return false;
    if (status != HeadStatus::Complete) {
      sound_ = false;
      in_.consume(in_.size());
      return false;
    }
    // The whole close frame is read, so that none of it arrives at a
    // closed socket.
    if (head.opcode == Opcode::Close) return in_.size() >= head.size + head.length;
    skip_ = head.size + head.length;
  }
}

boost::asio::mutable_buffer MessageReader::space() {
  // A quiet connection gives its large buffer back once it has been read.
  if (!streaming_ && in_.size() == 0 && in_.capacity() > kSmallRead) in_.shrink_to_fit();
  // If a frame needs 5000 bytes and 1200 are here, 3800 are wanted. prepare() may move the
  // buffer's contents, so views from take() must be finished with before this call.
  const std::size_t wanted = needed_ > in_.size() ? needed_ - in_.size() : 0;
  std::size_t room = std::max(wanted, streaming_ ? kLargeRead : kSmallRead);
  const std::size_t free = in_.capacity() - in_.size();
  // The end of a large frame is read into the room it already has, not
  // into a buffer twice its size.
  if (room > free && wanted > 0 && wanted <= free) room = free;
  return in_.prepare(room);
}

void MessageReader::commit(std::size_t bytes) {
  in_.commit(bytes);
  bytes_arrived_at_ = Clock::now();
  // A read of at least kSmallRead suggests more is waiting, so the next one is offered more room;
  // a smaller read switches back.
  streaming_ = bytes >= kSmallRead;
}

}  // namespace quillet::server::relay
