#include "server/relay/message_reader.hpp"

#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include <algorithm>

#include "core/text.hpp"

namespace quillet::server::relay {

namespace {

namespace ws_error = boost::beast::websocket;
using framing::HeadStatus;
using framing::Opcode;

// A quiet connection reads into this much (a ping, a request head); a
// read that brings more makes the next ones large, so that one socket read
// takes many frames of a stream.
constexpr std::size_t kSmallRead = 2 * 1024;
constexpr std::size_t kLargeRead = 64 * 1024;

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
  const auto code = static_cast<std::uint16_t>(static_cast<unsigned char>(payload[0]) << 8 |
                                               static_cast<unsigned char>(payload[1]));
  if (!framing::is_sendable_close_code(code)) return ws_error::error::bad_close_code;
  if (!core::is_valid_utf8(payload.substr(2))) return ws_error::error::bad_close_payload;
  return {};
}

}  // namespace

MessageReader::MessageReader(bool expect_masked, WireLimits limits, std::string_view first_bytes)
    : expect_masked_(expect_masked), limits_(limits) {
  in_.commit(boost::asio::buffer_copy(in_.prepare(first_bytes.size()), boost::asio::buffer(first_bytes)));
  // What came with the upgrade is small (the upgrade's own bound).
  if (!charge(in_.capacity(), 0)) fail(ws_error::error::message_too_big);
}

MessageReader::~MessageReader() {
  if (limits_.budget != nullptr && charged_ > 0) limits_.budget->give_back(charged_);
}

void MessageReader::set_limits(WireLimits limits) {
  if (limits_.budget != nullptr && charged_ > 0) limits_.budget->give_back(charged_);
  limits_ = limits;
  if (limits_.budget != nullptr && charged_ > 0 && !limits_.budget->take(charged_)) {
    charged_ = 0;
    fail(ws_error::error::message_too_big);
  }
}

bool MessageReader::charge(std::size_t in_capacity, std::size_t fragments_capacity) {
  const std::size_t held = in_capacity + fragments_capacity;
  const std::size_t wanted = held > kUnchargedBytes ? held - kUnchargedBytes : 0;
  if (wanted > charged_) {
    if (limits_.budget != nullptr && !limits_.budget->take(wanted - charged_)) return false;
    if (charged_ == 0) {
      window_since_ = Clock::now();
      window_bytes_ = 0;
    }
  } else if (wanted < charged_ && limits_.budget != nullptr) {
    limits_.budget->give_back(charged_ - wanted);
  }
  charged_ = wanted;
  return true;
}

std::optional<MessageReader::Clock::time_point> MessageReader::message_due() const {
  if (charged_ == 0 || limits_.min_rate == 0) return std::nullopt;
  return window_since_ + limits_.rate_window;
}

boost::system::error_code MessageReader::too_slow() {
  fail(boost::beast::error::timeout);
  return fault_;
}

void MessageReader::pause_clock() {
  if (charged_ > 0) paused_at_ = Clock::now();
}

void MessageReader::resume_clock() {
  if (!paused_at_) return;
  window_since_ += Clock::now() - *paused_at_;
  paused_at_.reset();
}

MessageReader::Step MessageReader::fail(boost::system::error_code error) {
  fault_ = error;
  return Step::Failed;
}

MessageReader::Step MessageReader::take(WireMessage& message) {
  if (fault_) return Step::Failed;
  const bool after_message = handed_out_ > 0 || fragments_handed_out_;
  in_.consume(handed_out_);
  handed_out_ = 0;
  if (fragments_handed_out_) {
    fragments_handed_out_ = false;
    fragments_.clear();
    fragments_.shrink_to_fit();
  }
  if (after_message && charged_ > 0) {
    // A large frame's buffer goes once the frame is out, and its charge
    // with it: the next frame needs its own size, not this one's.
    if (in_.capacity() > kUnchargedBytes && in_.size() <= kUnchargedBytes / 2) in_.shrink_to_fit();
    charge(in_.capacity(), fragments_.capacity());  // only gives back
  }
  for (;;) {
    const auto bytes = in_.data();
    auto* data = static_cast<unsigned char*>(bytes.data());
    framing::FrameHead head;
    const HeadStatus status = framing::parse_head({data, bytes.size()}, head);
    if (status == HeadStatus::Incomplete) {
      needed_ = 0;
      return Step::NeedMore;
    }
    if (status != HeadStatus::Complete) return fail(head_error(status));
    if (head.masked != expect_masked_) {
      return fail(expect_masked_ ? ws_error::error::bad_unmasked_frame : ws_error::error::bad_masked_frame);
    }
    const bool control = framing::is_control(head.opcode);
    if (!control) {
      if (head.opcode == Opcode::Continuation && !in_fragments_) return fail(ws_error::error::bad_continuation);
      if (head.opcode != Opcode::Continuation && in_fragments_) return fail(ws_error::error::bad_data_frame);
      const std::uint64_t before = in_fragments_ ? fragments_.size() : 0;
      if (head.length > limits_.frame_bytes || before + head.length > limits_.message_bytes) {
        return fail(ws_error::error::message_too_big);
      }
    }
    const std::size_t frame_size = head.size + static_cast<std::size_t>(head.length);
    if (bytes.size() < frame_size) {
      needed_ = frame_size;
      return Step::NeedMore;
    }
    unsigned char* payload = data + head.size;
    const auto length = static_cast<std::size_t>(head.length);
    if (head.masked) framing::apply_mask(payload, length, head.key);
    const std::string_view view(reinterpret_cast<const char*>(payload), length);

    if (head.opcode == Opcode::Close) {
      if (const auto fault = close_payload_fault(view)) return fail(fault);
    }
    if (control || (head.fin && !in_fragments_)) {
      message = WireMessage{head.opcode, view};
      handed_out_ = frame_size;
      return Step::Message;
    }
    if (!in_fragments_) {
      in_fragments_ = true;
      fragments_opcode_ = head.opcode;
    }
    if (fragments_.size() + view.size() > fragments_.capacity()) {
      // Grown as std::string grows, but taken from the budget first.
      const std::size_t grown = std::max(2 * fragments_.capacity(), fragments_.size() + view.size());
      if (!charge(in_.capacity(), grown)) return fail(ws_error::error::message_too_big);
      fragments_.reserve(grown);
    }
    fragments_.append(view);
    in_.consume(frame_size);
    if (head.fin) {
      in_fragments_ = false;
      fragments_handed_out_ = true;
      message = WireMessage{fragments_opcode_, fragments_};
      return Step::Message;
    }
  }
}

boost::asio::mutable_buffer MessageReader::space() {
  // A quiet connection gives its large buffer back once it has been read.
  if (!streaming_ && in_.size() == 0 && in_.capacity() > kSmallRead) {
    in_.shrink_to_fit();
    if (charged_ > 0) charge(in_.capacity(), fragments_.capacity());
  }
  const std::size_t wanted = needed_ > in_.size() ? needed_ - in_.size() : 0;
  std::size_t room = std::max(wanted, streaming_ ? kLargeRead : kSmallRead);
  const std::size_t free = in_.capacity() - in_.size();
  // The end of a large frame is read into the room it already has, not
  // into a buffer twice its size.
  if (room > free && wanted > 0 && wanted <= free) room = free;
  if (room > free) {
    // The buffer grows as flat_buffer grows it, but only with the budget's
    // leave.
    const std::size_t grown = std::max(2 * in_.size(), in_.size() + room);
    if (!charge(grown, fragments_.capacity())) {
      fail(ws_error::error::message_too_big);
      return {};
    }
  }
  return in_.prepare(room);
}

void MessageReader::commit(std::size_t bytes) {
  in_.commit(bytes);
  bytes_arrived_at_ = Clock::now();
  streaming_ = bytes >= kSmallRead;
  if (charged_ == 0 || limits_.min_rate == 0) return;
  // A window that brought its bytes makes way for the next.
  window_bytes_ += bytes;
  const auto window_ms = static_cast<std::size_t>(limits_.rate_window.count());
  if (window_bytes_ >= limits_.min_rate * window_ms / 1000) {
    window_since_ = Clock::now();
    window_bytes_ = 0;
  }
}

}  // namespace quillet::server::relay
