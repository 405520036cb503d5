#pragma once

#include <string>
#include <string_view>

#include "core/text.hpp"

// Pieces of HTTP's field grammar that the readers of header values share.
namespace quillet::server::http {

// A character of a token (tchar).
bool is_token_char(char c);
// Optional white space: a space or a tab (the core's, which the relay shares).
using core::is_ows;
using core::skip_ows;
using core::trim_ows;

char lower_ascii(char c);
std::string lower_ascii(std::string_view text);
// Equal when ASCII letters are compared regardless of case, as field names
// and tokens are.
bool iequals_ascii(std::string_view a, std::string_view b);

// The token at the front of `text`, taken off it; empty when there is none.
std::string_view take_token(std::string_view& text);

// Every byte visible ASCII or a tab: a value with nothing in it that could
// hide text or end a field.
bool is_visible_ascii_or_tab(std::string_view text);

}  // namespace quillet::server::http
