/*
 * Builds a UUID from 16 random bytes, overwriting the version and variant bits before the bytes
 * are written as hex in groups of 4, 2, 2, 2 and 6.
 */
#include "core/uuid.hpp"

#include <array>
#include <cstddef>
#include <span>

#include "core/codes.hpp"
#include "core/random.hpp"

namespace quillet::core {

std::string new_uuid_v4() {
  std::array<std::byte, 16> bytes;
  random_bytes(bytes);
  bytes[6] = (bytes[6] & std::byte{0x0F}) | std::byte{0x40};  // version 4
  bytes[8] = (bytes[8] & std::byte{0x3F}) | std::byte{0x80};  // RFC 4122 variant
  const std::span<const std::byte> all(bytes);
  std::string out;
  // 32 hex digits and 4 hyphens.
  out.reserve(36);
  out += hex_encode(all.subspan(0, 4));
  out += '-';
  out += hex_encode(all.subspan(4, 2));
  out += '-';
  out += hex_encode(all.subspan(6, 2));
  out += '-';
  out += hex_encode(all.subspan(8, 2));
  out += '-';
  out += hex_encode(all.subspan(10, 6));
  return out;
}

}  // namespace quillet::core
