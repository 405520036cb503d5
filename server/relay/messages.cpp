/*
 * Turns the JSON payloads of the tunnel's frames into structs and back, and converts between those
 * heads and the server's HTTP types. The JsonRecord specialisations tie JSON member names to
 * struct fields, and the core reader and writer work from them. A request's payload goes through
 * parse_request_head, which settles the shape of its header pairs, and then build_http_request,
 * which relies on that shape, checks the text and moves it into a request. A response goes the
 * other way, through response_head and then encode_response_head. No state is kept between calls.
 */
#include "server/relay/messages.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <tuple>

#include "core/json_record.hpp"

// The specialisations stand ahead of the functions below because a template specialisation must be
// declared before the first use that would instantiate it.
template <>
struct quillet::core::JsonRecord<quillet::server::relay::ReqHead> {
  using T = quillet::server::relay::ReqHead;
  static constexpr std::string_view name = "ReqHead";
  static constexpr auto members = std::tuple{member("method", &T::method), member("path", &T::path),
                                             member("headers", &T::headers)};
};

template <>
struct quillet::core::JsonRecord<quillet::server::relay::RespHead> {
  using T = quillet::server::relay::RespHead;
  static constexpr std::string_view name = "RespHead";
  static constexpr auto members = std::tuple{member("status", &T::status), member("headers", &T::headers)};
};

template <>
struct quillet::core::JsonRecord<quillet::server::relay::RegisterMsg> {
  using T = quillet::server::relay::RegisterMsg;
  static constexpr std::string_view name = "RegisterMsg";
  // desired_slug is optional in the struct but has no skip_when_absent here; register_payload
  // fills it each time, even with an empty slug.
  static constexpr auto members = std::tuple{member("host_name", &T::host_name),
                                             member("desired_slug", &T::desired_slug),
                                             member("version", &T::version),
                                             member("host_key", &T::host_key, core::skip_when_absent),
                                             member("signing_key", &T::signing_key, core::skip_when_absent),
                                             member("signature", &T::signature, core::skip_when_absent)};
};

template <>
struct quillet::core::JsonRecord<quillet::server::relay::RegisteredMsg> {
  using T = quillet::server::relay::RegisteredMsg;
  static constexpr std::string_view name = "RegisteredMsg";
  static constexpr auto members = std::tuple{member("slug", &T::slug), member("public_url", &T::public_url)};
};

namespace quillet::server::relay {

namespace {

constexpr std::size_t kRespHeadCapacity = 128;

bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The view leaves out the literal's terminating NUL, so a NUL byte is not found and is refused,
  // as are bytes above 0x7F.
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  // all_of is true for an empty range, so emptiness has to be ruled out separately.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return is_tchar(c); });
}

// Origin form ("/path?query"), the asterisk, or absolute form; every byte
// visible ASCII.
bool is_request_target(std::string_view target) {
  if (target.empty()) return false;
  const bool visible = std::all_of(target.begin(), target.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7F;
  });
  if (!visible) return false;
  if (target.front() == '/' || target == "*") return true;
  return boost::urls::parse_absolute_uri(target).has_value();
}

// Any byte but the control characters; a tab is allowed.
bool is_request_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, a byte such as 0xC3 would be negative and count as a control character
    // without this cast.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

// Stricter than the request's rule: bytes from 0x80 up are refused here, so a UTF-8 "é" (0xC3
// 0xA9) passes in a request and not in a response. An empty value passes both.
bool is_response_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

std::string lower_ascii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace

std::string register_payload(std::string_view host_name, std::string_view slug,
                             const std::optional<std::string>& host_key, const std::optional<ChallengeProof>& proof) {
  // The fields are filled by position, so this line must follow the order of RegisterMsg's
  // declaration.
  RegisterMsg message{std::string(host_name), std::string(slug), 1, host_key, std::nullopt, std::nullopt};
  if (proof) {
    message.signing_key = proof->signing_key;
    message.signature = proof->signature;
  }
  return core::write_json_record(message).value_or(std::string());
}

std::optional<RegisteredMsg> parse_registered(std::string_view payload) {
  auto message = core::read_json_record<RegisteredMsg>(payload);
  if (!message) return std::nullopt;
  // The flag is read apart from the record, as any member of another name
  // would be skipped by it: whatever its value, the record stands.
  const auto whole = core::read_json_record<nlohmann::json>(payload);
  // value() throws on JSON that is not an object, and the record may also come as an array, hence
  // the is_object() test first. Only the boolean matches: 1 and "true" compare unequal to true.
  message->sets_client_address =
      whole && whole->is_object() && whole->value("sets_client_address", nlohmann::json()) == true;
  return std::move(*message);
}

std::optional<ReqHead> parse_request_head(std::string_view payload) {
  auto head = core::read_json_record<ReqHead>(payload);
  if (!head) return std::nullopt;
  for (const auto& pair : head->headers) {
    // build_http_request indexes pair[0] and pair[1] unchecked, so a header of another length must
    // stop here.
    if (pair.size() != 2) return std::nullopt;
  }
  return std::move(*head);
}

RelayFrame encode_response_head(FrameKind kind, std::uint32_t request_id, const RespHead& head) {
  RelayFrame frame{kind, request_id, {}};
  frame.payload.reserve(kRespHeadCapacity);
  if (auto json = core::write_json_record(head)) frame.payload = std::move(*json);
  return frame;
}

std::optional<http::Request> build_http_request(TunnelRequest tunnelled) {
  ReqHead& head = tunnelled.head;
  if (!is_token(head.method) || !is_request_target(head.path)) return std::nullopt;
  http::Request request;
  request.method = std::move(head.method);
  request.target = std::move(head.path);
  for (auto& pair : head.headers) {
    // Checked before the client address header is dropped, so a malformed one still refuses the
    // whole request.
    if (!is_token(pair[0]) || !is_request_header_value(pair[1])) return std::nullopt;
    std::string name = lower_ascii(pair[0]);
    // From a relay that does not set it, the header is whatever the client
    // wrote: it must not make the client a peer of its choosing.
    if (name == kClientAddressHeader && !tunnelled.client_address_from_relay) continue;
    request.headers.add(std::move(name), std::move(pair[1]));
  }
  request.version = 11;
  if (tunnelled.body_timed_out) {
    request.body_state = http::BodyState::TimedOut;
    return request;
  }
  request.body = std::move(tunnelled.body);
  // A body of exactly kBodyLimit bytes passes unmarked; one byte more is cut back to the limit and
  // marked.
  if (request.body.size() > http::kBodyLimit) {
    request.body.resize(http::kBodyLimit);
    request.body_state = http::BodyState::OverLimit;
  }
  return request;
}

RespHead response_head(const http::Response& response) {
  RespHead head;
  head.status = response.status;
  // Distinct names in order of first appearance: Set-Cookie, Date, set-cookie gives set-cookie,
  // date, and the second pass then writes both cookies ahead of the date.
  std::vector<std::string> names;
  for (const auto& header : response.headers) {
    std::string name = lower_ascii(header.name);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  for (const auto& name : names) {
    for (const auto& header : response.headers) {
      if (!http::iequals_ascii(header.name, name) || !is_response_header_value(header.value)) continue;
      // Repeated values stay separate pairs and are not joined with commas, which would corrupt
      // Set-Cookie. A name whose values are all refused leaves no entry.
      head.headers.push_back({name, header.value});
    }
  }
  return head;
}

}  // namespace quillet::server::relay
