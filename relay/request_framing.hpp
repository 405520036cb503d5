#pragma once

#include <boost/beast/http/fields.hpp>

// Where a public request's body ends must not be left to a guess: a relay
// that read "Transfer-Encoding: xchunked" as no body would hand the body to
// the host as a request of its own. The rules are the LAN listener's.
namespace quillet::relay {

// True when the head frames its body soundly: the transfer codings of
// every Transfer-Encoding field, in order, end in exactly one "chunked"
// (an unknown final coding, chunked twice, or chunked before another are
// not), no Content-Length stands beside them, and an HTTP/1.1 request has
// exactly one Host field.
bool sound_framing(const boost::beast::http::fields& headers, unsigned version);

}  // namespace quillet::relay
