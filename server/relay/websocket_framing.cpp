#include "server/relay/websocket_framing.hpp"

#include <cstring>

namespace quillet::server::relay::framing {

namespace {

bool is_known(std::uint8_t opcode) {
  switch (static_cast<Opcode>(opcode)) {
    case Opcode::Continuation:
    case Opcode::Text:
    case Opcode::Binary:
    case Opcode::Close:
    case Opcode::Ping:
    case Opcode::Pong:
      return true;
  }
  return false;
}

}  // namespace

HeadStatus parse_head(std::span<const unsigned char> bytes, FrameHead& head) {
  if (bytes.size() < 2) return HeadStatus::Incomplete;
  const unsigned char first = bytes[0];
  const unsigned char second = bytes[1];
  if ((first & 0x70) != 0) return HeadStatus::ReservedBits;
  if (!is_known(first & 0x0F)) return HeadStatus::UnknownOpcode;
  head.fin = (first & 0x80) != 0;
  head.opcode = static_cast<Opcode>(first & 0x0F);
  head.masked = (second & 0x80) != 0;
  std::uint64_t length = second & 0x7F;
  std::size_t size = 2;
  if (length == 126 || length == 127) {
    const std::size_t bytes_of_length = length == 126 ? 2 : 8;
    if (bytes.size() < size + bytes_of_length) return HeadStatus::Incomplete;
    length = 0;
    for (std::size_t i = 0; i < bytes_of_length; ++i) length = length << 8 | bytes[size + i];
    size += bytes_of_length;
    if (length >> 63 != 0) return HeadStatus::LengthTooLarge;
  }
  if (is_control(head.opcode) && !head.fin) return HeadStatus::FragmentedControl;
  if (is_control(head.opcode) && length > kMaxControlPayload) return HeadStatus::LongControl;
  if (head.masked) {
    if (bytes.size() < size + head.key.size()) return HeadStatus::Incomplete;
    std::memcpy(head.key.data(), bytes.data() + size, head.key.size());
    size += head.key.size();
  }
  head.length = length;
  head.size = size;
  return HeadStatus::Complete;
}

std::size_t write_head(unsigned char* out, Opcode opcode, std::uint64_t length, const MaskKey* key) {
  std::size_t size = 0;
  out[size++] = static_cast<unsigned char>(0x80 | static_cast<std::uint8_t>(opcode));
  const unsigned char mask_bit = key != nullptr ? 0x80 : 0x00;
  if (length < 126) {
    out[size++] = static_cast<unsigned char>(mask_bit | length);
  } else if (length <= 0xFFFF) {
    out[size++] = static_cast<unsigned char>(mask_bit | 126);
    out[size++] = static_cast<unsigned char>(length >> 8);
    out[size++] = static_cast<unsigned char>(length);
  } else {
    out[size++] = static_cast<unsigned char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out[size++] = static_cast<unsigned char>(length >> shift);
  }
  if (key != nullptr) {
    std::memcpy(out + size, key->data(), key->size());
    size += key->size();
  }
  return size;
}

void apply_mask(unsigned char* data, std::size_t size, const MaskKey& key, std::size_t offset) {
  // Eight bytes at a time with the key turned to where the data starts,
  // then the rest byte by byte.
  unsigned char turned[8];
  for (std::size_t i = 0; i < sizeof turned; ++i) turned[i] = key[(offset + i) % 4];
  std::uint64_t word_key = 0;
  std::memcpy(&word_key, turned, sizeof word_key);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, data + i, sizeof word);
    word ^= word_key;
    std::memcpy(data + i, &word, sizeof word);
  }
  for (; i < size; ++i) data[i] ^= turned[i % 8];
}

}  // namespace quillet::server::relay::framing
