#pragma once

#include <boost/beast/http/fields.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "relay/exchange.hpp"

// The JSON heads that travel in REQUEST_HEAD (to the host) and
// RESPONSE_HEAD (from it), and which headers stay on their own hop.
namespace quillet::relay {

// Connection, Keep-Alive, Proxy-Authenticate, Proxy-Authorization,
// Proxy-Connection, TE, Trailer, Transfer-Encoding and Upgrade, in any
// letter case.
bool is_hop_by_hop(std::string_view name);

// {"method":…,"path":…,"headers":[[name,value],…]}: the client's headers in
// order, without the hop-by-hop ones, those that its Connection header
// names, Expect (the relay answers it itself) and any client address
// header, then the relay's own kClientAddressHeader with `client_address`.
// Text that is not UTF-8 is carried with U+FFFD in its place.
std::string request_head_payload(std::string_view method, std::string_view path,
                                 const boost::beast::http::fields& headers, std::string_view client_address);

// The host's {"status":…,"headers":[[name,value],…]}, read strictly:
// nothing when it is not such a record, the status lies outside 200-999, a
// header name is not an HTTP token or a value holds a control character
// other than tab (it could split the response). Names come out lower-case.
std::optional<ResponseHead> parse_response_head(std::string_view payload);

}  // namespace quillet::relay
