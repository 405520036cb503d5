/*
 * Collects WebSocket messages for one write, recording offsets while the batch grows and turning
 * them into pointers only when the buffers are asked for. Adding a message appends its head, and a
 * small payload with it, to one shared string, and notes a part; a large payload is only
 * referenced. The order is add, fetch the buffers, write, then clear, since clearing or adding
 * makes the fetched buffers stale.
 */
#include "server/relay/message_batch.hpp"

namespace quillet::server::relay {

namespace {

// A payload this small is copied next to its head: one buffer less in the
// write costs more than the copy.
constexpr std::size_t kInlinePayload = 512;

unsigned char* bytes_of(std::string& text, std::size_t offset) {
  return reinterpret_cast<unsigned char*>(text.data() + offset);
}

}  // namespace

void MessageBatch::add_frame(FrameKind kind, std::uint32_t request_id, std::string& payload,
                             const framing::MaskKey* key) {
  const std::size_t offset = heads_.size();
  // Room for the longest head is made first because its real size is known only once written; the
  // string is then cut back, so that the next message starts right behind this one.
  heads_.resize(offset + framing::kMaxHeadSize + kFrameHeaderSize);
  std::size_t size =
      framing::write_head(bytes_of(heads_, offset), framing::Opcode::Binary, kFrameHeaderSize + payload.size(), key);
  const auto frame_header = encode_frame_header(kind, request_id);
  heads_.replace(offset + size, frame_header.size(), frame_header.data(), frame_header.size());
  if (key != nullptr) framing::apply_mask(bytes_of(heads_, offset + size), kFrameHeaderSize, *key);
  size += kFrameHeaderSize;
  heads_.resize(offset + size);
  if (payload.size() <= kInlinePayload) {
    heads_.append(payload);
    // The mask runs over the whole WebSocket payload, which starts with the frame header, so
    // payload byte i takes key byte (kFrameHeaderSize + i) % 4. Starting again at 0 could garble
    // it for the peer.
    if (key != nullptr) framing::apply_mask(bytes_of(heads_, offset + size), payload.size(), *key, kFrameHeaderSize);
    parts_.push_back(Part{offset, size + payload.size(), {}});
  } else {
    if (key != nullptr) {
      // Masking changes the caller's string, so adding the same payload again would undo the mask.
      framing::apply_mask(reinterpret_cast<unsigned char*>(payload.data()), payload.size(), *key, kFrameHeaderSize);
    }
    parts_.push_back(Part{offset, size, payload});
  }
  ++messages_;
}

void MessageBatch::add_control(framing::Opcode opcode, std::string_view payload, const framing::MaskKey* key) {
  // A longer payload is cut, not refused.
  payload = payload.substr(0, framing::kMaxControlPayload);
  const std::size_t offset = heads_.size();
  heads_.resize(offset + framing::kMaxHeadSize);
  const std::size_t size = framing::write_head(bytes_of(heads_, offset), opcode, payload.size(), key);
  heads_.resize(offset + size);
  heads_.append(payload);
  if (key != nullptr) framing::apply_mask(bytes_of(heads_, offset + size), payload.size(), *key);
  parts_.push_back(Part{offset, size + payload.size(), {}});
  ++messages_;
}

const std::vector<boost::asio::const_buffer>& MessageBatch::buffers() {
  // Built last: heads_ may have moved while it grew. Heads that follow one
  // another in heads_ with nothing referenced between them are one buffer.
  buffers_.clear();
  buffers_.reserve(parts_.size() * 2);
  // For example, heads at 0 to 20, 20 to 50 and 50 to 60, where the third has a large payload,
  // then a control frame at 60 to 65, give three buffers: heads 0 to 60, the payload, heads 60 to
  // 65.
  std::size_t run_start = 0;
  std::size_t run_end = 0;
  const auto end_run = [&] {
    if (run_end > run_start) buffers_.push_back(boost::asio::buffer(heads_.data() + run_start, run_end - run_start));
  };
  for (const Part& part : parts_) {
    if (part.head_offset != run_end) {
      end_run();
      run_start = part.head_offset;
    }
    run_end = part.head_offset + part.head_size;
    if (!part.payload.empty()) {
      end_run();
      run_start = run_end;
      buffers_.push_back(boost::asio::buffer(part.payload.data(), part.payload.size()));
    }
  }
  end_run();
  return buffers_;
}

void MessageBatch::clear() {
  heads_.clear();
  parts_.clear();
  buffers_.clear();
  messages_ = 0;
}

}  // namespace quillet::server::relay
