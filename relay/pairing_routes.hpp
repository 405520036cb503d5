#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/pairing_service.hpp"

// The pairing service over HTTP:
//   POST /api/tv/pair                       -> 200 {"sessionId":…,"code":…}
//   GET  /api/tv/pair?sessionId=…&code=…    -> 200 {"status":"pending","host":null}
//                                              200 {"status":"claimed","host":{…}} (once)
//                                              410 once expired
//   POST /api/tv/pair/claim {"code":…,"host":{…}} -> 200 {"status":"claimed"}
//        (with "sessionId" as well from the pairing link)
namespace quillet::relay {

inline constexpr std::string_view kPairPath = "/api/tv/pair";
inline constexpr std::string_view kClaimPath = "/api/tv/pair/claim";

struct PairingAnswer {
  unsigned status = 200;
  std::string json;
  std::vector<std::pair<std::string, std::string>> headers;
};

bool is_pairing_path(std::string_view path);
// Whether the request's body is read and handed to answer_pairing (a
// claim); other requests' bodies are not used.
bool pairing_reads_body(std::string_view method, std::string_view path);

// `target` is the request target (path and query); `client` the party
// (party_text) that sessions and wrong claims are counted against.
PairingAnswer answer_pairing(PairingService& service, std::string_view method, std::string_view target,
                             std::string_view body, std::string_view client);

}  // namespace quillet::relay
