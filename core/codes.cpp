/*
 * Draws random codes and tokens, turns bytes into text and back, and compares strings without
 * stopping at a difference. Randomness comes from uniform_below and random_bytes; a token's bytes
 * then go through the span form of hex_encode, where the string_view form ends too. Nothing here
 * keeps state between calls.
 */
#include "core/codes.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "core/random.hpp"

namespace quillet::core {

std::string six_digit_code() { return fmt::format("{:06}", uniform_below(1'000'000)); }

std::string five_digit_code() { return fmt::format("{:05}", uniform_below(100'000)); }

std::string random_token() {
  std::array<std::byte, 32> bytes;
  random_bytes(bytes);
  return hex_encode(bytes);
}

std::string hex_encode(std::span<const std::byte> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::byte b : bytes) {
    const auto value = std::to_integer<unsigned>(b);
    out.push_back(kDigits[value >> 4]);
    out.push_back(kDigits[value & 0x0F]);
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  const auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string bytes(text.size() / 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = value(text[2 * i]);
    const int low = value(text[2 * i + 1]);
    // Checked before the digits are joined, since a -1 would still combine into some byte; "4a"
    // gives 4 << 4 | 10 = 74.
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<char>(high << 4 | low);
  }
  return bytes;
}

std::string base32_encode(std::span<const std::byte> bytes) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t pending = 0;  // bits not written yet, the oldest highest
  unsigned bits = 0;
  for (const std::byte b : bytes) {
    // At most 4 unwritten bits wait here, so 12 are in use after the shift; older, written bits
    // stay above them until the mask drops them.
    pending = pending << 8 | std::to_integer<std::uint32_t>(b);
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(pending >> bits) & 0x1F]);
    }
  }
  // Zero bits fill the last character from the right: the byte 0xFF writes 31 ("7"), then its
  // left-over 111 becomes 11100, 28 ("4").
  if (bits > 0) out.push_back(kAlphabet[(pending << (5 - bits)) & 0x1F]);
  return out;
}

bool constant_time_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // OR keeps every difference seen, so a later equal byte cannot clear it.
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    // Hides the accumulator from the optimiser so it cannot stop the loop
    // once a difference is found.
    asm volatile("" : "+r"(diff));
  }
  return diff == 0;
}

}  // namespace quillet::core
