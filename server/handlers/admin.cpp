#include "server/handlers/admin.hpp"

#include <nlohmann/json.hpp>

#include <string>

#include "server/handlers/approvals.hpp"
#include "server/http/cors.hpp"
#include "server/http/extract.hpp"
#include "server/http/lan_listener.hpp"
#include "server/http/request_records.hpp"

namespace quillet::server::handlers {

std::expected<void, ApiError> require_loopback(const std::optional<boost::asio::ip::tcp::endpoint>& peer) {
  if (http::is_loopback(peer)) return {};
  return std::unexpected(ApiError::forbidden(std::string(http::kAdminLocalOnly)));
}

http::Response admin_pairs(const RouterState& router_state, const http::Request& request,
                           const http::RouteParams&) {
  if (auto local = require_loopback(request.peer); !local) return local.error().response();
  nlohmann::json pending = nlohmann::json::array();
  for (const PendingCode& waiting : router_state.state->pending_codes()) {
    pending.push_back({{"clientName", waiting.client_name}, {"code", waiting.code}});
  }
  return json_response(nlohmann::json{{"pending", std::move(pending)}});
}

http::Response admin_approve(const RouterState& router_state, const http::Request& request,
                             const http::RouteParams&) {
  auto body = http::read_json_body<http::AdminCode>(request);
  if (!body) return body.error().response();
  if (auto local = require_loopback(request.peer); !local) return local.error().response();
  return approve_by_code(*router_state.state, body->code, "operator approved pairing");
}

http::Response admin_deny(const RouterState& router_state, const http::Request& request,
                          const http::RouteParams&) {
  auto body = http::read_json_body<http::AdminCode>(request);
  if (!body) return body.error().response();
  if (auto local = require_loopback(request.peer); !local) return local.error().response();
  return deny_by_code(*router_state.state, body->code, "");
}

void register_admin_routes(http::RouterBuilder& api, const RouterState& router_state) {
  api.get("/_admin/pairs", with_state(router_state, admin_pairs))
      .post("/_admin/pairs/approve", with_state(router_state, admin_approve))
      .post("/_admin/pairs/deny", with_state(router_state, admin_deny));
}

}  // namespace quillet::server::handlers
