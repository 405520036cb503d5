#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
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
      header_size_ = 0;
      header_.reset();
    }
    if (header_) return {piece.bytes, false};
    const std::size_t here = std::min(header_bytes_.size() - header_size_, piece.bytes.size());
    std::copy_n(piece.bytes.data(), here, header_bytes_.data() + header_size_);
    header_size_ = static_cast<std::uint8_t>(header_size_ + here);
    if (header_size_ < header_bytes_.size()) return {};
    const auto frame = server::relay::view_frame(std::string_view(header_bytes_.data(), header_bytes_.size()));
    header_ = Header{frame->kind, frame->request_id};
    return {piece.bytes.substr(here), true};
  }

  // Once its five bytes have come; a message that ends before is no frame.
  const std::optional<Header>& header() const { return header_; }

 private:
  std::array<char, server::relay::kFrameHeaderSize> header_bytes_{};
  std::uint8_t header_size_ = 0;  // of header_bytes_ so far
  std::optional<Header> header_;
};

}  // namespace quillet::relay
