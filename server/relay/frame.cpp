/*
 * Converts tunnel frames to and from their wire bytes. Decoding rests on view_frame, which checks
 * the length and parses the header; decode_frame only adds an owned copy of the payload, so its
 * result may outlive the message.
 */
#include "server/relay/frame.hpp"

namespace quillet::server::relay {

std::array<char, kFrameHeaderSize> encode_frame_header(FrameKind kind, std::uint32_t request_id) {
  // Highest byte first, whatever the machine's byte order: id 0x01020304 goes out as 01 02 03 04.
  return {static_cast<char>(kind), static_cast<char>(request_id >> 24), static_cast<char>(request_id >> 16),
          static_cast<char>(request_id >> 8), static_cast<char>(request_id)};
}

std::string encode_frame(const RelayFrame& frame) {
  const auto header = encode_frame_header(frame.kind, frame.request_id);
  std::string wire;
  wire.reserve(kFrameHeaderSize + frame.payload.size());
  wire.append(header.data(), header.size());
  wire.append(frame.payload);
  return wire;
}

std::optional<FrameView> view_frame(std::string_view message) {
  if (message.size() < kFrameHeaderSize) return std::nullopt;
  // Going through unsigned char matters where char is signed: byte 0xFF would otherwise widen to
  // 0xFFFFFFFF and overwrite the other bytes of the id.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(message[i])); };
  return FrameView{static_cast<FrameKind>(message[0]), byte(1) << 24 | byte(2) << 16 | byte(3) << 8 | byte(4),
                   message.substr(kFrameHeaderSize)};
}

std::optional<RelayFrame> decode_frame(std::string_view message) {
  const auto view = view_frame(message);
  if (!view) return std::nullopt;
  return RelayFrame{view->kind, view->request_id, std::string(view->payload)};
}

}  // namespace quillet::server::relay
