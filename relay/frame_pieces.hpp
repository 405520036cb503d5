#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/relay/frame.hpp"
#include "server/relay/message_reader.hpp"

// The tunnel frame of a host's message read in pieces
// (server::relay::WirePiece): the frame's 5-byte header, held until it is
// whole (a piece may bring less), then its payload as each piece brings it.
// Nothing of the payload is kept here.
namespace quillet::relay {

class FramePieces {
 public:
  struct Header {
    server::relay::FrameKind kind;
    std::uint32_t request_id;
  };
  struct Taken {
    std::string_view payload;  // the part of the piece after the header
    bool header_now = false;   // the header became whole with this piece
  };

  // The next piece of a message; one that is the message's first begins a
  // new frame.
  Taken take(const server::relay::WirePiece& piece) {
    if (piece.first) {
      header_bytes_.clear();
      header_.reset();
    }
    if (header_) return {piece.bytes, false};
    std::string_view bytes = piece.bytes;
    const std::size_t wanted = server::relay::kFrameHeaderSize - header_bytes_.size();
    header_bytes_.append(bytes.substr(0, wanted));
    bytes.remove_prefix(std::min(wanted, bytes.size()));
    if (header_bytes_.size() < server::relay::kFrameHeaderSize) return {};
    const auto frame = server::relay::view_frame(header_bytes_);
    header_ = Header{frame->kind, frame->request_id};
    return {bytes, true};
  }

  // Once its five bytes have come; a message that ends before is no frame.
  const std::optional<Header>& header() const { return header_; }

 private:
  std::string header_bytes_;
  std::optional<Header> header_;
};

}  // namespace quillet::relay
