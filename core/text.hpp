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

// HTTP's optional white space (OWS): a space or a tab, what may stand around
// a header value and the items of a list in one. The sharing server's HTTP
// layer and the relay read header values with these alike.
inline bool is_ows(char c) { return c == ' ' || c == '\t'; }
void skip_ows(std::string_view& text);
std::string_view trim_ows(std::string_view text);

}  // namespace quillet::core
