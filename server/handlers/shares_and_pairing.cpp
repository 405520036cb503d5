/*
 * Answers the share list and the pairing calls, turning results of the server state into JSON and
 * its refusals into HTTP errors. A device either starts a session and confirms it with the
 * returned pairing id, or files a request and polls with the returned request id until a token
 * appears. The handlers keep nothing between calls: sessions, requests and budgets live in the
 * shared server state. Limits are counted per peer, under the key taken from the request.
 */
#include "server/handlers/shares_and_pairing.hpp"

#include <nlohmann/json.hpp>

#include <string>

#include "core/config.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/text.hpp"
#include "server/handlers/api_error.hpp"
#include "server/handlers/peer_key.hpp"
#include "server/handlers/request_records.hpp"
#include "server/handlers/share_gate.hpp"
#include "server/handlers/texts.hpp"
#include "server/http/extract.hpp"

namespace quillet::server::handlers {

namespace {

ApiError share_not_found() { return ApiError(404, kShareNotFound); }

// Refusals of the limits on guessing and on waiting requests are 429; the
// other refusals of a confirmation are 401, an unknown share included.
std::uint16_t confirm_status(PairingError error) {
  // There is no default label, so a compiler that warns about unhandled enum values can point out
  // a new error; until it gets a case it would answer 401.
  switch (error) {
    case PairingError::TooManyAttempts:
    case PairingError::TooManyPendingRequests:
    case PairingError::TooManyPairingSessions:
      return 429;
    case PairingError::UnknownShare:
    case PairingError::InvalidPin:
    case PairingError::UnknownPairingId:
      break;
  }
  return 401;
}

// The pairing flag is a setting of the whole host, so requiresPassword is the same in every entry
// of one list.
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
  // A body that cannot be read is not refused: it falls back to the default name, as a missing or
  // blank one does. The trimming is only for the test, so " Ann " keeps its spaces while "   "
  // becomes the default.
  const auto body = http::read_optional_json_body<PairRequestBody>(request);
  if (body && body->client_name && !core::trim_white_space(*body->client_name).empty()) {
    return *body->client_name;
  }
  return std::string(kDefaultDeviceName);
}

}  // namespace

asio::awaitable<http::Response> shares_list(HandlerContext context, http::Request, http::RouteParams) {
  // Read once before the loop, so all entries of one answer agree.
  const bool pairing_required = context.state->info().pairing_required;
  nlohmann::json entries = nlohmann::json::array();
  for (const Share& share : context.state->shares(context.exposure)) {
    entries.push_back(share_entry(share, pairing_required));
  }
  co_return json_response(nlohmann::json{{"shares", std::move(entries)}});
}

asio::awaitable<http::Response> pair_start(HandlerContext context, http::Request request,
                                           http::RouteParams params) {
  auto share_id = http::path_segment(params, "id");
  if (!share_id) co_return share_id.error().response();
  const Share* share = visible_share(context, *share_id);
  if (share == nullptr) co_return share_not_found().response();
  const auto pairing_id = context.state->start_pairing(*share_id, peer_key(request));
  if (!pairing_id) {
    // The state looks the share up by itself and can refuse it too; that gets the same 404 as the
    // check above. Any other refusal here is a limit and answers 429.
    if (pairing_id.error() == PairingError::UnknownShare) co_return share_not_found().response();
    co_return ApiError(429, pairing_error_text(pairing_id.error())).response();
  }
  // The device sends pairingId back in its confirmation. pinRequired tells it whether to ask its
  // user for a PIN first.
  co_return json_response(nlohmann::json{{"pairingId", *pairing_id},
                                         {"pinRequired", context.state->info().pairing_required},
                                         {"shareName", share->name}});
}

asio::awaitable<http::Response> pair_confirm(HandlerContext context, http::Request request,
                                             http::RouteParams params) {
  auto asked = read_share_request(params, request, http::read_json_body<PairConfirmBody>);
  if (!asked) co_return asked.error().response();
  // Both references point into asked, which stays in the coroutine frame until the answer is
  // returned.
  const std::string& share_id = asked->share_id;
  const PairConfirmBody& body = asked->record;

  // One key serves both the attempt and the later question of how long to wait, so the wait
  // belongs to the budget that was charged.
  const PeerKey peer = peer_key(request);
  auto grant = context.state->confirm_pairing(share_id, body.pairing_id, body.pin, body.client_name,
                                              core::now_rfc3339(), peer);
  if (!grant) {
    const std::string reason(pairing_error_text(grant.error()));
    core::log::warn(kHandlersLogTarget, kLogPairingFailed, {{"reason", reason}});
    if (grant.error() == PairingError::TooManyAttempts) {
      // Two budgets can run out. With pairing required, it is the one for guesses by this peer at
      // this share; without it, the peer's unattended budget, which pair_request also asks about.
      // Asking the wrong one would give the client a wait unrelated to its refusal.
      const auto wait = context.state->info().pairing_required ? context.state->guess_retry_after(peer, share_id)
                                                               : context.state->unattended_retry_after(peer);
      co_return ApiError::too_many(reason, wait).response();
    }
    // The other limits also answer 429, but with no waiting time, since only TooManyAttempts has
    // one to ask for.
    co_return ApiError(confirm_status(grant.error()), reason).response();
  }
  // The log names the client and the share but leaves out the token, which goes only to the
  // device.
  core::log::info(kHandlersLogTarget, kLogClientPaired, {{"client", body.client_name}, {"share", share_id}});
  co_return json_response(nlohmann::json{{"clientId", grant->client_id}, {"token", grant->token}});
}

asio::awaitable<http::Response> pair_request(HandlerContext context, http::Request request,
                                             http::RouteParams params) {
  auto share_id = http::path_segment(params, "id");
  if (!share_id) co_return share_id.error().response();
  // Checked before the request is filed, so a share hidden from this exposure never gets a pending
  // request. Only its existence matters here, so the pointer is not kept.
  if (visible_share(context, *share_id) == nullptr) co_return share_not_found().response();
  const std::string client_name = requested_name(request);

  const PeerKey peer = peer_key(request);
  // The ticket carries two values: a code, which is also logged, and a request id, which only the
  // device receives and which it needs for polling.
  auto ticket = context.state->request_pairing(*share_id, client_name, core::now_rfc3339(), peer);
  if (!ticket) {
    if (ticket.error() == PairingError::UnknownShare) co_return share_not_found().response();
    // Running out of attempts comes with a time to wait; the remaining limits answer a plain 429.
    if (ticket.error() == PairingError::TooManyAttempts) {
      co_return ApiError::too_many(pairing_error_text(ticket.error()), context.state->unattended_retry_after(peer))
          .response();
    }
    co_return ApiError(429, pairing_error_text(ticket.error())).response();
  }
  core::log::info(kHandlersLogTarget, kLogPairingRequested,
                  {{"client", client_name}, {"code", ticket->code}, {"share", *share_id}});
  co_return json_response(nlohmann::json{{"code", ticket->code}, {"requestId", ticket->request_id}});
}

asio::awaitable<http::Response> pair_poll(HandlerContext context, http::Request request,
                                          http::RouteParams params) {
  // A request answers only under its own share, as this exposure sees it;
  // anywhere else it is unknown.
  auto asked = read_share_request(params, request, read_poll_query);
  if (!asked) co_return asked.error().response();

  // One answer serves a hidden share, an unknown share and an unknown request, so a caller cannot
  // tell from it which part was wrong.
  const ApiError unknown(404, kUnknownRequest);
  if (visible_share(context, asked->share_id) == nullptr) co_return unknown.response();
  const auto poll = context.state->poll_request(asked->share_id, asked->record.request_id);
  if (!poll) co_return unknown.response();
  nlohmann::json answer{{"status", std::string(pending_status_text(poll->status))}};
  // The token field is present only when the poll carries a token; otherwise the answer holds the
  // status alone.
  if (poll->token) answer["token"] = *poll->token;
  co_return json_response(answer);
}

}  // namespace quillet::server::handlers
