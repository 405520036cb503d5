/*
 * Turns a client's request headers into the JSON head sent to the host, and the host's JSON head
 * back into a status and headers. Both directions pass through a private record that a JsonRecord
 * specialization maps to JSON members. Outgoing headers are filtered one by one and the rest still
 * travel, while an incoming head is taken whole or not at all. Nothing here keeps state between
 * calls.
 */
#include "relay/tunnel_heads.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <tuple>
#include <vector>

#include "core/json_record.hpp"
#include "core/text.hpp"
#include "server/relay/frame.hpp"

namespace quillet::relay {

namespace {

struct RequestHeadRecord {
  std::string method;
  std::string path;
  // Each header is an inner list rather than a fixed pair, so the type itself admits lists of any
  // length; parse_response_head checks for exactly two.
  std::vector<std::vector<std::string>> headers;
};

struct ResponseHeadRecord {
  std::uint16_t status = 0;
  std::vector<std::vector<std::string>> headers;
};

}  // namespace
}  // namespace quillet::relay

// The namespace is closed around these specializations because they belong to a template of
// another namespace, and they must be declared before the functions below first use them.
template <>
struct quillet::core::JsonRecord<quillet::relay::RequestHeadRecord> {
  using T = quillet::relay::RequestHeadRecord;
  static constexpr auto members =
      std::tuple{member("method", &T::method), member("path", &T::path), member("headers", &T::headers)};
};

template <>
struct quillet::core::JsonRecord<quillet::relay::ResponseHeadRecord> {
  using T = quillet::relay::ResponseHeadRecord;
  static constexpr auto members = std::tuple{member("status", &T::status), member("headers", &T::headers)};
};

namespace quillet::relay {

namespace {

// Changes ASCII letters alone, whatever the locale; other bytes pass through as they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal is given no end for `b` and would read past a
  // shorter one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

bool is_token(std::string_view text) {
  // The empty check is needed: all_of is true for an empty range.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool is_safe_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as below 0x20
    // without this cast.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

// The comma-separated names of a Connection header.
bool listed_in_connection(std::string_view name, std::string_view connection) {
  // For "close, X-Foo" the first round tests "close" and leaves " X-Foo"; the second trims and
  // tests "X-Foo", finds no comma and empties the view, which ends the loop.
  while (!connection.empty()) {
    const auto comma = connection.find(',');
    const std::string_view item = core::trim_ows(connection.substr(0, comma));
    connection = comma == std::string_view::npos ? std::string_view() : connection.substr(comma + 1);
    if (equal_ignoring_case(item, name)) return true;
  }
  return false;
}

}  // namespace

bool is_hop_by_hop(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kHopByHop = {
      "connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "proxy-connection",
      "te",         "trailer",    "transfer-encoding",  "upgrade"};
  return std::any_of(kHopByHop.begin(), kHopByHop.end(),
                     [name](std::string_view hop) { return equal_ignoring_case(name, hop); });
}

std::string request_head_payload(std::string_view method, std::string_view path,
                                 const boost::beast::http::fields& headers, std::string_view client_address) {
  const std::string_view connection = headers[boost::beast::http::field::connection];
  RequestHeadRecord head{std::string(method), std::string(path), {}};
  for (const auto& field : headers) {
    const std::string_view name = field.name_string();
    if (is_hop_by_hop(name) || equal_ignoring_case(name, "expect") || listed_in_connection(name, connection) ||
        equal_ignoring_case(name, server::relay::kClientAddressHeader)) {
      continue;
    }
    head.headers.push_back({std::string(name), std::string(field.value())});
  }
  // Hosts count each address as a peer of its own: only the relay's word
  // on it may reach them.
  head.headers.push_back({std::string(server::relay::kClientAddressHeader), std::string(client_address)});
  // Writing fails only for a path member, and this record has none.
  return core::write_json_record(head).value_or(std::string());
}

std::optional<ResponseHead> parse_response_head(std::string_view payload) {
  auto record = core::read_json_record<ResponseHeadRecord>(payload);
  if (!record || record->status < 200 || record->status > 999) return std::nullopt;
  ResponseHead head{record->status, {}};
  head.headers.reserve(record->headers.size());
  for (auto& pair : record->headers) {
    // The size is tested before either element is touched, since indexing is unchecked. One bad
    // header discards the whole head, including those already collected.
    if (pair.size() != 2 || !is_token(pair[0]) || !is_safe_value(pair[1])) return std::nullopt;
    std::string name = std::move(pair[0]);
    std::transform(name.begin(), name.end(), name.begin(), lower);
    head.headers.emplace_back(std::move(name), std::move(pair[1]));
  }
  return head;
}

}  // namespace quillet::relay
