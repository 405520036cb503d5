/*
 * Builds the JSON answers that tell a client the host is up and which host it is.
 */
#include "server/http/health.hpp"

#include <nlohmann/json.hpp>

#include "core/json_record.hpp"
#include "server/api_error.hpp"

namespace quillet::server::http {

// Concurrent first calls still build one body: C++ initialises a local static once and makes the
// other callers wait.
Response health_response() {
  // The answer never changes: serialised once.
  static const std::string body =
      core::write_json(nlohmann::json{{"app", "Quillet"}, {"status", "ok"}, {"version", "0.1.0"}});
  return json_text_response(body);
}

Response host_info_response(std::string device_id, std::string host_name, bool pairing_required) {
  return json_response(nlohmann::json{{"deviceId", std::move(device_id)},
                                      {"hostName", std::move(host_name)},
                                      {"pairingRequired", pairing_required},
                                      {"version", "0.1.0"}});
}

// Answers without suspending; the request and the parameters stay unnamed because nothing in them
// changes the answer.
asio::awaitable<Response> health(Request, RouteParams) { co_return health_response(); }

}  // namespace quillet::server::http
