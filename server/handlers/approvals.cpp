#include "server/handlers/approvals.hpp"

#include <nlohmann/json.hpp>

#include <string>

#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "server/api_error.hpp"
#include "server/handlers/router_state.hpp"

namespace quillet::server::handlers {

namespace {

http::Response decided(bool found, std::string_view code, std::string_view log_message) {
  if (!found) return ApiError(404, std::string(kNoPendingRequest)).response();
  if (!log_message.empty()) core::log::info(kHandlersLogTarget, log_message, {{"code", std::string(code)}});
  return json_response(nlohmann::json{{"ok", true}});
}

}  // namespace

http::Response approve_by_code(ServerState& state, std::string_view code, std::string_view log_message) {
  return decided(state.approve_request(code, core::now_rfc3339()), code, log_message);
}

http::Response deny_by_code(ServerState& state, std::string_view code, std::string_view log_message) {
  return decided(state.deny_request(code), code, log_message);
}

}  // namespace quillet::server::handlers
