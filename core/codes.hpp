#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The codes and tokens of pairing, and the helpers used to check them.
namespace quillet::core {

// The host PIN: uniform_below(1'000'000), zero-padded to six digits.
std::string six_digit_code();
// A pairing request's code: uniform_below(100'000), zero-padded to five digits.
std::string five_digit_code();
// A bearer token: 32 random bytes as 64 lower-case hexadecimal characters.
std::string random_token();

// Two lower-case hexadecimal digits per byte, high nibble first.
std::string hex_encode(std::string_view bytes);
std::string hex_encode(std::span<const std::byte> bytes);
// The bytes that hex_encode wrote: nothing for any other text (an odd
// length, an upper-case digit, anything but a digit).
std::optional<std::string> hex_decode(std::string_view text);

// RFC 4648 base32 in lower case ("a" to "z", then "2" to "7"), without
// padding ("="): eight characters for every five bytes, and for the bytes
// left over as many characters as their bits fill.
std::string base32_encode(std::span<const std::byte> bytes);

// Equality of two byte strings whose running time does not depend on where
// they differ (only on their length). Used for PINs and passwords.
bool constant_time_eq(std::string_view a, std::string_view b);

}  // namespace quillet::core
