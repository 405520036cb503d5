/*
 * Parses and writes WebSocket frame heads and applies the payload mask, working on the caller's
 * buffers with no state between calls. A reader passes the bytes it has to parse_head(), and on
 * Complete the payload starts head.size bytes in; a masked payload then goes through apply_mask()
 * with the key from the head. A sender puts the output of write_head() ahead of a payload masked
 * with the same key.
 */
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
  const std::uint64_t length_code = second & 0x7F;
  const std::size_t bytes_of_length = length_code == 126 ? 2 : length_code == 127 ? 8 : 0;
  const bool masked = (second & 0x80) != 0;
  // A code of 126 or 127 means the length follows in 2 or 8 bytes; a masked head with code 126
  // takes 2 + 2 + 4 = 8 bytes.
  const std::size_t size = 2 + bytes_of_length + (masked ? head.key.size() : 0);
  if (bytes.size() < size) return HeadStatus::Incomplete;

  if ((first & 0x70) != 0) return HeadStatus::ReservedBits;
  if (!is_known(first & 0x0F)) return HeadStatus::UnknownOpcode;
  const auto opcode = static_cast<Opcode>(first & 0x0F);
  const bool fin = (first & 0x80) != 0;
  if (is_control(opcode) && !fin) return HeadStatus::FragmentedControl;
  // Codes 126 and 127 exceed 125 too, so a control frame with an extended length is refused here
  // before that length is decoded.
  if (is_control(opcode) && length_code > kMaxControlPayload) return HeadStatus::LongControl;
  std::uint64_t length = length_code;
  if (bytes_of_length != 0) {
    length = 0;
    for (std::size_t i = 0; i < bytes_of_length; ++i) length = length << 8 | bytes[2 + i];
    // RFC 6455, section 5.2: "the minimal number of bytes MUST be used".
    if (length < (bytes_of_length == 2 ? 126u : 0x10000u)) return HeadStatus::NonMinimalLength;
  }
  // The caller's head is written only from here on, so any other status leaves it as it was.
  head.fin = fin;
  head.opcode = opcode;
  head.masked = masked;
  if (masked) std::memcpy(head.key.data(), bytes.data() + 2 + bytes_of_length, head.key.size());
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
  // Payload position p takes key byte p % 4: at offset 6 the turned key starts with key[2]. Eight
  // bytes hold the key twice, so one turn serves every word and the tail.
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
