#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillet::server::http {

// Percent escapes decoded to bytes; a "%" not followed by two hex digits is
// kept as it is. The result may be any bytes.
std::string percent_decode(std::string_view text);

// One name or value of application/x-www-form-urlencoded data: "+" is a
// space, escapes are decoded, bytes that are not UTF-8 become U+FFFD.
std::string decode_form_component(std::string_view text);

// The pairs of form data in order: split at "&" (empty pieces skipped), each
// piece at its first "=" (none: empty value), both sides decoded.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view data);

}  // namespace quillet::server::http
