#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The tunnel's frame: every message between a host and its relay is one
// binary WebSocket message holding one frame, laid out as
//
//   offset 0   1 byte    kind
//   offset 1   4 bytes   request id, big-endian
//   offset 5   the rest  payload (may be empty)
//
// There is no length field. This file depends on the standard library only,
// so the relay service shares it with the host.
namespace quillet::server::relay {

// Any byte value is a kind; these are the ones that mean something.
enum class FrameKind : std::uint8_t {
  Register = 0x01,      // host to relay, id 0: RegisterMsg JSON; the first message, sent once
  Registered = 0x02,    // relay to host, id not examined: RegisteredMsg JSON
  RequestHead = 0x10,   // relay to host: ReqHead JSON; opens a request under the id
  RequestBody = 0x11,   // relay to host: a piece of the request body
  RequestEnd = 0x12,    // relay to host: the request is complete (payload ignored)
  ResponseHead = 0x20,  // host to relay: RespHead JSON
  ResponseBody = 0x21,  // host to relay: one non-empty piece of the response body
  ResponseEnd = 0x22,   // host to relay: the response is complete (empty payload)
  Abort = 0x2F,         // either way: the request is dropped (empty payload)
};

inline constexpr std::size_t kFrameHeaderSize = 5;

// The header in which a relay that says so in REGISTERED
// ("sets_client_address": true) passes each request's public client
// address (the relay sets it itself and drops any copy the client sent).
// Hosts keep it only from such a relay, and count each address as a peer
// of its own.
inline constexpr std::string_view kClientAddressHeader = "x-quillet-client-address";

// What each side of a tunnel takes from the other: a WebSocket message of at
// most 64 MiB, and a WebSocket frame of at most 16 MiB. Both sides send each
// tunnel frame as one WebSocket frame, so no tunnel frame is larger than
// kWireFrameLimit (header and payload).
inline constexpr std::size_t kWireMessageLimit = 64 * 1024 * 1024;
inline constexpr std::size_t kWireFrameLimit = 16 * 1024 * 1024;

struct RelayFrame {
  FrameKind kind = FrameKind::Abort;
  std::uint32_t request_id = 0;
  std::string payload;  // bytes

  friend bool operator==(const RelayFrame&, const RelayFrame&) = default;
};

// A frame read in place: the payload is a view into the message.
struct FrameView {
  FrameKind kind = FrameKind::Abort;
  std::uint32_t request_id = 0;
  std::string_view payload;
};

// The five bytes before the payload.
std::array<char, kFrameHeaderSize> encode_frame_header(FrameKind kind, std::uint32_t request_id);

// The whole wire form: header, then payload.
std::string encode_frame(const RelayFrame& frame);

// Nothing for a message of 4 bytes or fewer; otherwise the frame, whatever
// its kind.
std::optional<RelayFrame> decode_frame(std::string_view message);
// The same without copying the payload.
std::optional<FrameView> view_frame(std::string_view message);

}  // namespace quillet::server::relay
