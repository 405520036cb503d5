#pragma once

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/relay/frame.hpp"
#include "server/relay/websocket_framing.hpp"

// The messages of one socket write: every tunnel frame is still one
// WebSocket message (one WebSocket frame), but all that are ready go out
// together in one scatter write. Heads are kept here; payloads stay where
// they are and are referenced, so a body piece is not copied on its way
// out. A client masks a payload in place (it is the frame's own, sent
// once), a server sends it as it is.
namespace quillet::server::relay {

class MessageBatch {
 public:
  // One tunnel frame as one binary message; `payload` must stay in place
  // until the batch is written (it is masked in place when `key` is
  // given).
  void add_frame(FrameKind kind, std::uint32_t request_id, std::string& payload,
                 const framing::MaskKey* key = nullptr);
  // A control frame (its payload, at most 125 bytes, is copied).
  void add_control(framing::Opcode opcode, std::string_view payload, const framing::MaskKey* key = nullptr);

  bool empty() const { return parts_.empty(); }
  std::size_t messages() const { return messages_; }
  // The buffers to write, valid until the batch changes.
  const std::vector<boost::asio::const_buffer>& buffers();
  void clear();

 private:
  // Where one message's head lies in heads_, and what follows it.
  struct Part {
    std::size_t head_offset;
    std::size_t head_size;
    std::string_view payload;
  };
  std::string heads_;  // every head of the batch, one after another
  std::vector<Part> parts_;
  std::vector<boost::asio::const_buffer> buffers_;
  std::size_t messages_ = 0;
};

}  // namespace quillet::server::relay
