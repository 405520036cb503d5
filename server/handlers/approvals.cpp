/*
 * Runs the steps shared by approval and denial in a fixed order: body, permission, decision, log.
 * Each failure returns before the next step, so a malformed body gets its own error even from a
 * caller the check would refuse, and no request is decided until the check has passed.
 */
#include "server/handlers/approvals.hpp"

#include <nlohmann/json.hpp>

#include <string>

#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "server/handlers/request_records.hpp"
#include "server/handlers/texts.hpp"
#include "server/http/extract.hpp"

namespace quillet::server::handlers {

http::Response decide_by_code(ServerState& state, const http::Request& request, Decision decision,
                              DecisionCheck check, std::string_view log_message) {
  auto body = http::read_json_body<AdminCode>(request);
  if (!body) return body.error().response();
  if (auto allowed = check(state, request); !allowed) return allowed.error().response();
  const bool found = decision == Decision::Approve ? state.approve_request(body->code, core::now_rfc3339())
                                                   : state.deny_request(body->code);
  if (!found) return ApiError(404, kNoPendingRequest).response();
  if (!log_message.empty()) core::log::info(kHandlersLogTarget, log_message, {{"code", body->code}});
  return json_response(nlohmann::json{{"ok", true}});
}

}  // namespace quillet::server::handlers
