/*
 * Builds the health and server-info answers as JSON in plain functions, which two coroutine
 * handlers return as they are. Neither handler awaits anything or looks at its request or route
 * parameters.
 */
#include "server/handlers/host_info.hpp"

#include <nlohmann/json.hpp>

#include <string>

#include "core/json_record.hpp"
#include "core/version.hpp"
#include "server/handlers/api_error.hpp"

namespace quillet::server::handlers {

// The first call builds the text, and calls that arrive meanwhile wait for it, as C++ guarantees
// for a local static. Later calls wrap the same text.
http::Response health_answer() {
  // The answer never changes: serialised once.
  static const std::string body = core::write_json(
      nlohmann::json{{"app", "Quillet"}, {"status", "ok"}, {"version", std::string(core::kVersion)}});
  return json_text_response(body);
}

http::Response host_info_answer(const ServerInfo& info) {
  return json_response(nlohmann::json{{"deviceId", info.device_id},
                                      {"hostName", info.host_name},
                                      {"pairingRequired", info.pairing_required},
                                      {"version", std::string(core::kVersion)}});
}

asio::awaitable<http::Response> health(HandlerContext, http::Request, http::RouteParams) {
  co_return health_answer();
}

asio::awaitable<http::Response> host_info(HandlerContext context, http::Request, http::RouteParams) {
  co_return host_info_answer(context.state->info());
}

}  // namespace quillet::server::handlers
