#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

// The body of a phone's claim: {"code":…,"host":{…}}, with "sessionId"
// as well when the phone scanned the pairing link (which carries both), or
// the array form [code, host] or [code, host, sessionId], read by the house
// rules for JSON records. The host record is kept as the exact text the
// phone sent, so the desktop reads what the phone wrote.
namespace quillet::relay {

struct ClaimBody {
  std::string code;
  std::string host;  // the text of a JSON object
  std::optional<std::string> session_id;  // a claim from the pairing link
};

enum class ClaimBodyError {
  Malformed,      // not such a record
  HostNotObject,  // `host` is some other JSON value
};

std::expected<ClaimBody, ClaimBodyError> parse_claim_body(std::string_view body);

}  // namespace quillet::relay
