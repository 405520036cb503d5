#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/relay/frame.hpp"

// The JSON payloads of the tunnel's frames (registration, request and
// response heads), and the HTTP request rebuilt from a request head.
namespace quillet::server::relay {

// The payload of REGISTER. To a relay whose 101 carried a challenge the
// host proves a signing key over it (`signing_key`, `signature`; see
// key_proof.hpp); to any other it sends `host_key`, which tells a relay
// that knows the member that this is the host that registered before
// (others ignore it). Members that are absent are left out.
struct RegisterMsg {
  std::string host_name;
  std::optional<std::string> desired_slug;
  std::uint32_t version = 1;
  std::optional<std::string> host_key;
  std::optional<std::string> signing_key;
  std::optional<std::string> signature;
};

// A signing key and its signature over one relay's challenge, in
// lower-case hexadecimal.
struct ChallengeProof {
  std::string signing_key;
  std::string signature;
};

// The payload of REGISTERED; only the public URL and the relay's word on
// the client address header are used.
struct RegisteredMsg {
  std::string slug;
  std::string public_url;
  // True when the relay sets kClientAddressHeader on every request itself,
  // dropping any a client sent: the member "sets_client_address" is `true`.
  // It is a member beyond the two that make REGISTERED, so it is optional
  // in every sense: any other value, or none, is the same as silence, and
  // never makes the payload invalid.
  bool sets_client_address = false;
};

// REGISTER's payload, compact JSON.
std::string register_payload(std::string_view host_name, std::string_view slug,
                             const std::optional<std::string>& host_key = std::nullopt,
                             const std::optional<ChallengeProof>& proof = std::nullopt);
// Nothing when REGISTERED's payload is not one valid RegisteredMsg (an
// object with the two texts, or an array of them).
std::optional<RegisteredMsg> parse_registered(std::string_view payload);

// REQUEST_HEAD's payload.
struct ReqHead {
  std::string method;  // case-sensitive
  std::string path;    // the request target, path and query
  std::vector<std::vector<std::string>> headers;  // [name, value] pairs in order
};

// RESPONSE_HEAD's payload.
struct RespHead {
  std::uint16_t status = 200;
  std::vector<std::vector<std::string>> headers;
};

// A relayed request while it arrives: its head and the body so far.
struct TunnelRequest {
  ReqHead head;
  std::string body;  // at most kRequestBodyKeep bytes are kept
  // The relay vouches for kClientAddressHeader (REGISTERED said so).
  bool client_address_from_relay = false;
};

// Nothing when the payload is not exactly one valid ReqHead (an object with
// the three members, or an array of the three values, every header a pair of
// two strings).
std::optional<ReqHead> parse_request_head(std::string_view payload);

// A frame of `kind` and `request_id` carrying the head as compact JSON.
RelayFrame encode_response_head(FrameKind kind, std::uint32_t request_id, const RespHead& head);

// The HTTP request for the router, or nothing when the method is not a
// token, the target not a request target, or a header name or value breaks
// HTTP's rules. Header names are lower-cased, nothing is added or dropped
// but kClientAddressHeader, which is dropped unless the relay vouches for
// it; no peer address is attached. A body past the router's limit is handed on
// as over the limit, as the LAN listener does.
std::optional<http::Request> build_http_request(TunnelRequest request);

// Status and headers of a response: names lower-case, all values of a name
// together in the order the name first appeared, values holding anything but
// tab and visible ASCII left out.
RespHead response_head(const http::Response& response);

}  // namespace quillet::server::relay
