#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// The WebSocket framing (RFC 6455, section 5) under the tunnel's frames,
// for the two ends of a tunnel that read and write their connection
// themselves: many messages per socket read, many per socket write. No
// extension is ever negotiated, so the reserved bits are always zero.
// Standard library only, shared by the host and the relay service.
namespace quillet::server::relay::framing {

enum class Opcode : std::uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

// Close, ping and pong.
constexpr bool is_control(Opcode opcode) { return (static_cast<std::uint8_t>(opcode) & 0x8) != 0; }

using MaskKey = std::array<unsigned char, 4>;

// The longest head: 2 bytes, an 8-byte length, a 4-byte mask key.
inline constexpr std::size_t kMaxHeadSize = 14;
// A control frame's payload (ping, pong, close) is at most this long.
inline constexpr std::size_t kMaxControlPayload = 125;

struct FrameHead {
  bool fin = true;
  Opcode opcode = Opcode::Binary;
  bool masked = false;
  MaskKey key{};
  // Of the payload. RFC 6455 keeps the top bit of a 64-bit length zero; a
  // length with it set is past every bound a reader has, and the reader
  // refuses it as it refuses any frame too big, once it has checked the
  // frame's masking (as Beast's reader does).
  std::uint64_t length = 0;
  std::size_t size = 0;      // of the head itself
};

enum class HeadStatus {
  Complete,    // `head` holds it
  Incomplete,  // more bytes are needed to tell
  // Invalid heads:
  ReservedBits,       // a reserved bit is set
  UnknownOpcode,      // an opcode RFC 6455 does not define
  FragmentedControl,  // a control frame without FIN
  LongControl,        // a control frame of more than kMaxControlPayload bytes
  NonMinimalLength,   // a length in a longer form than it needs (16 bits holding 5)
};

// The head at the front of `bytes`. A head is judged once all of its bytes
// are there (as Beast's reader does), so bytes that stop inside a head are
// always Incomplete, whatever they hold.
HeadStatus parse_head(std::span<const unsigned char> bytes, FrameHead& head);

// Whether a close frame may carry `code` (RFC 6455, section 7.4, and the
// codes IANA registered since): 1000 to 1003, 1007 to 1014, 3000 to 4999.
// 1005 and 1006 stand for "no code" and "no close frame" and are never
// sent; 1004 and 1015 are reserved.
constexpr bool is_sendable_close_code(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// Writes the head of a final frame of `length` payload bytes into `out`
// (kMaxHeadSize bytes of room), masked with `key` when one is given;
// returns its size.
std::size_t write_head(unsigned char* out, Opcode opcode, std::uint64_t length, const MaskKey* key = nullptr);

// XORs `size` bytes with the key, as they stand `offset` bytes into a
// frame's payload: masks and unmasks alike.
void apply_mask(unsigned char* data, std::size_t size, const MaskKey& key, std::size_t offset = 0);

}  // namespace quillet::server::relay::framing
