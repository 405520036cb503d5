#pragma once

#include <string>
#include <string_view>

namespace quillet::core {

bool is_valid_utf8(std::string_view bytes);
// Each maximal invalid subpart (Unicode's "substitution of maximal subparts")
// becomes U+FFFD; valid input comes back unchanged.
std::string lossy_utf8(std::string_view bytes);
// Full Unicode lower-case mapping in the root locale (final sigma, U+0130 ->
// "i̇"). Invalid input is made lossy first.
std::string to_lower(std::string_view utf8);
// Removes Unicode White_Space code points at both ends.
std::string_view trim_white_space(std::string_view utf8);

}  // namespace quillet::core
