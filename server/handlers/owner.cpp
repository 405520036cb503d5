/*
 * Answers the owner's requests from the shared server state, behind a check of the host PIN. The
 * three list handlers run that check themselves, stop at its error answer, and otherwise turn the
 * state's records into JSON through one common template. The two decision handlers instead pass
 * the check as a function to the code that decides by pairing code.
 */
#include "server/handlers/owner.hpp"

#include <nlohmann/json.hpp>

#include <string>

#include "server/handlers/approvals.hpp"
#include "server/handlers/limits.hpp"
#include "server/handlers/peer_key.hpp"
#include "server/handlers/texts.hpp"
#include "server/http/syntax.hpp"

namespace quillet::server::handlers {

namespace {

// A missing, malformed, blank or wrong PIN gets this same answer, so the client is not told which
// it was.
ApiError pin_refused() { return ApiError::forbidden(kOwnerPinRequired); }

// The retry time is asked of the state for this peer at the moment of refusal.
ApiError too_many_attempts(ServerState& state, const PeerKey& peer) {
  return ApiError::too_many(pairing_error_text(PairingError::TooManyAttempts), state.guess_retry_after(peer, ""));
}

nlohmann::json pending_entry(const PendingRequestInfo& info) {
  return {{"clientName", info.client_name},
          {"code", info.code},
          {"readOnly", info.read_only},
          {"shareId", info.share_id},
          {"shareName", info.share_name}};
}

nlohmann::json device_entry(const Device& device) {
  return {{"lastSeen", device.last_seen},
          {"name", device.name},
          {"online", device.online},
          {"readOnly", device.read_only},
          {"share", device.share}};
}

nlohmann::json transfer_entry(const Transfer& transfer) {
  return {{"at", transfer.at},
          {"device", transfer.device},
          {"direction", transfer.direction},
          {"name", transfer.name},
          {"share", transfer.share}};
}

// `entry` turns one record into its JSON object; the answer is an object with the single key
// `key`.
template <class T, class F>
http::Response list_answer(std::string_view key, const std::vector<T>& items, F entry) {
  // Starts as an array, not as a default JSON value, so that no items give [] and not null.
  nlohmann::json list = nlohmann::json::array();
  for (const T& item : items) list.push_back(entry(item));
  return json_response(nlohmann::json{{std::string(key), std::move(list)}});
}

}  // namespace

// The steps run from block to header to guess, and only the last one hands a PIN to the state.
std::expected<void, ApiError> require_owner_pin(ServerState& state, const http::Request& request) {
  const PeerKey peer = peer_key(request);
  // Comes before the header is read, so a blocked peer gets 429 even with the right PIN or with
  // none.
  if (state.host_pin_blocked(peer)) return std::unexpected(too_many_attempts(state, peer));
  const std::string* value = request.headers.find(kOwnerPinHeader);
  if (value == nullptr || !http::is_visible_ascii_or_tab(*value)) return std::unexpected(pin_refused());
  // A view into the request's own header, valid only while the request lives.
  const std::string_view pin = http::trim_ows(*value);
  // A missing or blank PIN is no guess and spends nothing.
  if (pin.empty()) return std::unexpected(pin_refused());
  // The check can itself report too many attempts although the peer was not blocked above; that
  // becomes 429, and any other error 403.
  if (auto checked = state.check_host_pin(pin, peer); !checked) {
    return std::unexpected(checked.error() == PairingError::TooManyAttempts ? too_many_attempts(state, peer)
                                                                             : pin_refused());
  }
  return {};
}

// Keeps the order of the log and does not sort, so the result is newest first only if the input
// is.
std::vector<Transfer> transfers_from_activity(const std::vector<ActivityEvent>& newest_first) {
  std::vector<Transfer> transfers;
  for (const ActivityEvent& event : newest_first) {
    // Counts the transfers kept, not the events read: if the 5 newest events are of other kinds,
    // events 6 to 35 can still fill the list of 30.
    if (transfers.size() == kTransferListLimit) break;
    std::string direction;
    if (event.kind == kDownloadKind) {
      direction = "down";
    } else if (event.kind == kUploadKind) {
      direction = "up";
    } else {
      continue;
    }
    // The values are matched by position, so their order must follow that of Transfer's fields.
    transfers.push_back({event.detail, event.device, event.share, std::move(direction), event.at});
  }
  return transfers;
}

asio::awaitable<http::Response> owner_requests(HandlerContext context, http::Request request,
                                               http::RouteParams) {
  if (auto pin = require_owner_pin(*context.state, request); !pin) co_return pin.error().response();
  co_return list_answer("pending", context.state->pending_requests(), pending_entry);
}

asio::awaitable<http::Response> owner_approve(HandlerContext context, http::Request request,
                                              http::RouteParams) {
  // The PIN is not checked here: the check goes along as an argument, with the decision and the
  // log text for an approval.
  co_return decide_by_code(*context.state, request, Decision::Approve, require_owner_pin, kLogOwnerApproved);
}

asio::awaitable<http::Response> owner_deny(HandlerContext context, http::Request request, http::RouteParams) {
  co_return decide_by_code(*context.state, request, Decision::Deny, require_owner_pin, kLogOwnerDenied);
}

asio::awaitable<http::Response> owner_devices(HandlerContext context, http::Request request,
                                              http::RouteParams) {
  if (auto pin = require_owner_pin(*context.state, request); !pin) co_return pin.error().response();
  co_return list_answer("devices", context.state->devices(), device_entry);
}

asio::awaitable<http::Response> owner_transfers(HandlerContext context, http::Request request,
                                                http::RouteParams) {
  if (auto pin = require_owner_pin(*context.state, request); !pin) co_return pin.error().response();
  co_return list_answer("transfers", transfers_from_activity(context.state->recent_activity()),
                        transfer_entry);
}

}  // namespace quillet::server::handlers
