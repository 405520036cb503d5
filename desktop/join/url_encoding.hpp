#pragma once

#include <string>
#include <string_view>

// Percent-encoding of the values the join client puts into URLs.
namespace quillet::desktop::join {

// Every byte outside RFC 3986's unreserved set (letters, digits, "-", ".",
// "_", "~") as "%" and two upper-case hex digits: "/Trip 2024" ->
// "%2FTrip%202024".
std::string encode_query_value(std::string_view text);

// The application/x-www-form-urlencoded form of a value: letters, digits,
// "*", "-", ".", "_" kept, a space as "+", every other byte percent-encoded.
std::string form_encode(std::string_view text);

// A share id as one path segment: encoded as a query value, and "." or ".."
// encoded too, so that another host's id cannot steer the request to another
// path of its API.
std::string path_segment(std::string_view id);

}  // namespace quillet::desktop::join
