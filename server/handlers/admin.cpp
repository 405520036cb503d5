/*
 * Lists waiting pairing requests and decides them for callers on this machine. Two separate
 * barriers apply: the path rules judge the request's headers before any handler runs, and the
 * handlers judge the peer address. The list makes that peer check itself, while approve and deny
 * hand it to decide_by_code, which runs it once the body has been read.
 */
#include "server/handlers/admin.hpp"

#include <nlohmann/json.hpp>

#include <string>

#include "server/handlers/approvals.hpp"
#include "server/handlers/texts.hpp"
#include "server/http/address.hpp"

namespace quillet::server::handlers {

http::PathRules admin_path_rules() {
  return {.cors = false, .admit = [](const http::Request& request) -> std::optional<http::Response> {
            // A page's name rebound to 127.0.0.1 reaches these routes from
            // a loopback peer, same-origin and without "origin"; its Host
            // still carries that name.
            const std::string* host = request.headers.find("host");
            // The mere presence of "origin" refuses, whatever its value, and so does a missing
            // Host. An empty optional lets the request go on.
            if (!request.headers.contains("origin") && host != nullptr && http::is_loopback_host(*host)) {
              return std::nullopt;
            }
            return ApiError::forbidden(kAdminLocalOnly).response();
          }};
}

std::expected<void, ApiError> require_loopback(const std::optional<boost::asio::ip::tcp::endpoint>& peer) {
  if (http::is_loopback(peer)) return {};
  return std::unexpected(ApiError::forbidden(kAdminLocalOnly));
}

namespace {

// Fits the peer check to the DecisionCheck signature; the state plays no part in it.
std::expected<void, ApiError> loopback_check(ServerState&, const http::Request& request) {
  return require_loopback(request.peer);
}

}  // namespace

asio::awaitable<http::Response> admin_pairs(HandlerContext context, http::Request request,
                                            http::RouteParams) {
  // Checked before the state is read, because the answer contains the very codes that the approve
  // route accepts.
  if (auto local = require_loopback(request.peer); !local) co_return local.error().response();
  nlohmann::json pending = nlohmann::json::array();
  for (const PendingCode& waiting : context.state->pending_codes()) {
    pending.push_back({{"clientName", waiting.client_name}, {"code", waiting.code}});
  }
  co_return json_response(nlohmann::json{{"pending", std::move(pending)}});
}

asio::awaitable<http::Response> admin_approve(HandlerContext context, http::Request request,
                                              http::RouteParams) {
  co_return decide_by_code(*context.state, request, Decision::Approve, loopback_check, kLogOperatorApproved);
}

asio::awaitable<http::Response> admin_deny(HandlerContext context, http::Request request, http::RouteParams) {
  co_return decide_by_code(*context.state, request, Decision::Deny, loopback_check, "");
}

}  // namespace quillet::server::handlers
