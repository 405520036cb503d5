#include "server/handlers/shares_and_pairing.hpp"

#include <nlohmann/json.hpp>

#include <string>

#include "core/config.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/text.hpp"
#include "server/api_error.hpp"
#include "server/handlers/share_gate.hpp"
#include "server/http/extract.hpp"
#include "server/http/request_records.hpp"

namespace quillet::server::handlers {

namespace {

ApiError share_not_found() { return ApiError(404, std::string(kShareNotFound)); }

// Refusals of the limits on guessing and on waiting requests are 429; the
// other refusals of a confirmation are 401, an unknown share included.
std::uint16_t confirm_status(PairingError error) {
  switch (error) {
    case PairingError::TooManyAttempts:
    case PairingError::TooManyPendingRequests:
      return 429;
    case PairingError::UnknownShare:
    case PairingError::InvalidPin:
    case PairingError::UnknownPairingId:
      break;
  }
  return 401;
}

nlohmann::json share_entry(const Share& share, bool pairing_required) {
  return {{"id", share.id},
          {"name", share.name},
          {"readOnly", share.read_only},
          {"requiresPassword", pairing_required},
          {"scope", std::string(core::share_mode_text(share.scope))},
          {"slug", share.slug}};
}

// The name a device asked to be listed under, as sent, unless it is blank.
std::string requested_name(const http::Request& request) {
  const auto body = http::read_optional_json_body<http::PairRequestBody>(request);
  if (body && body->client_name && !core::trim_white_space(*body->client_name).empty()) {
    return *body->client_name;
  }
  return std::string(kDefaultDeviceName);
}

}  // namespace

http::Response shares_list(const RouterState& router_state, const http::Request&, const http::RouteParams&) {
  const bool pairing_required = router_state.state->info().pairing_required;
  nlohmann::json entries = nlohmann::json::array();
  for (const Share& share : router_state.state->shares(router_state.exposure)) {
    entries.push_back(share_entry(share, pairing_required));
  }
  return json_response(nlohmann::json{{"shares", std::move(entries)}});
}

http::Response pair_start(const RouterState& router_state, const http::Request&,
                          const http::RouteParams& params) {
  auto share_id = http::path_segment(params, "id");
  if (!share_id) return share_id.error().response();
  const Share* share = visible_share(router_state, *share_id);
  if (share == nullptr) return share_not_found().response();
  const auto pairing_id = router_state.state->start_pairing(*share_id);
  if (!pairing_id) return share_not_found().response();
  return json_response(nlohmann::json{{"pairingId", *pairing_id},
                                      {"pinRequired", router_state.state->info().pairing_required},
                                      {"shareName", share->name}});
}

http::Response pair_confirm(const RouterState& router_state, const http::Request& request,
                            const http::RouteParams& params) {
  auto share_id = http::path_segment(params, "id");
  if (!share_id) return share_id.error().response();
  auto body = http::read_json_body<http::PairConfirmBody>(request);
  if (!body) return body.error().response();

  auto grant = router_state.state->confirm_pairing(*share_id, body->pairing_id, body->pin, body->client_name,
                                                   core::now_rfc3339());
  if (!grant) {
    const std::string reason(pairing_error_text(grant.error()));
    core::log::warn(kHandlersLogTarget, "pairing failed", {{"reason", reason}});
    return ApiError(confirm_status(grant.error()), reason).response();
  }
  core::log::info(kHandlersLogTarget, "client paired", {{"client", body->client_name}, {"share", *share_id}});
  return json_response(nlohmann::json{{"clientId", grant->client_id}, {"token", grant->token}});
}

http::Response pair_request(const RouterState& router_state, const http::Request& request,
                            const http::RouteParams& params) {
  auto share_id = http::path_segment(params, "id");
  if (!share_id) return share_id.error().response();
  if (visible_share(router_state, *share_id) == nullptr) return share_not_found().response();
  const std::string client_name = requested_name(request);

  auto ticket = router_state.state->request_pairing(*share_id, client_name, core::now_rfc3339());
  if (!ticket) {
    if (ticket.error() == PairingError::UnknownShare) return share_not_found().response();
    return ApiError(429, std::string(pairing_error_text(ticket.error()))).response();
  }
  core::log::info(kHandlersLogTarget, "reverse pairing requested",
                  {{"client", client_name}, {"code", ticket->code}, {"share", *share_id}});
  return json_response(nlohmann::json{{"code", ticket->code}, {"requestId", ticket->request_id}});
}

http::Response pair_poll(const RouterState& router_state, const http::Request& request,
                         const http::RouteParams& params) {
  // The share in the path is read (and must decode) but not consulted: a
  // request is found by its id alone.
  auto share_id = http::path_segment(params, "id");
  if (!share_id) return share_id.error().response();
  auto query = http::read_poll_query(request);
  if (!query) return query.error().response();

  const auto poll = router_state.state->poll_request(query->request_id);
  if (!poll) return ApiError(404, std::string(kUnknownRequest)).response();
  nlohmann::json answer{{"status", std::string(pending_status_text(poll->status))}};
  if (poll->token) answer["token"] = *poll->token;
  return json_response(answer);
}

void register_share_routes(http::RouterBuilder& api, const RouterState& router_state) {
  api.get("/shares", with_state(router_state, shares_list))
      .post("/shares/:id/pair/start", with_state(router_state, pair_start))
      .post("/shares/:id/pair/confirm", with_state(router_state, pair_confirm))
      .post("/shares/:id/pair/request", with_state(router_state, pair_request))
      .get("/shares/:id/pair/poll", with_state(router_state, pair_poll));
}

}  // namespace quillet::server::handlers
