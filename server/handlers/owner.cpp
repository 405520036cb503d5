#include "server/handlers/owner.hpp"

#include <nlohmann/json.hpp>

#include <string>

#include "core/codes.hpp"
#include "server/handlers/approvals.hpp"
#include "server/http/extract.hpp"
#include "server/http/request_records.hpp"

namespace quillet::server::handlers {

namespace {

bool visible_ascii(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (c != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view value) {
  const auto first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = value.find_last_not_of(" \t");
  return value.substr(first, last - first + 1);
}

ApiError pin_refused() { return ApiError::forbidden(std::string(kOwnerPinRequired)); }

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

template <class T, class F>
http::Response list_answer(std::string_view key, const std::vector<T>& items, F entry) {
  nlohmann::json list = nlohmann::json::array();
  for (const T& item : items) list.push_back(entry(item));
  return json_response(nlohmann::json{{std::string(key), std::move(list)}});
}

}  // namespace

std::expected<void, ApiError> require_owner_pin(ServerState& state, const http::Headers& headers) {
  AttemptLimiter& attempts = state.owner_pin_attempts();
  if (attempts.blocked(kOwnerPinAttemptsKey)) {
    return std::unexpected(ApiError(429, std::string(pairing_error_text(PairingError::TooManyAttempts))));
  }
  const std::string* value = headers.find(kOwnerPinHeader);
  if (value == nullptr || !visible_ascii(*value)) return std::unexpected(pin_refused());
  const std::string_view pin = trim_blanks(*value);
  if (pin.empty()) return std::unexpected(pin_refused());
  if (!core::constant_time_eq(pin, state.info().master_pin)) {
    attempts.record_failure(kOwnerPinAttemptsKey);
    return std::unexpected(pin_refused());
  }
  return {};
}

std::vector<Transfer> transfers_from_activity(const std::vector<ActivityEvent>& newest_first) {
  std::vector<Transfer> transfers;
  for (const ActivityEvent& event : newest_first) {
    if (transfers.size() == kTransferListLimit) break;
    std::string direction;
    if (event.kind == "download") {
      direction = "down";
    } else if (event.kind == "upload") {
      direction = "up";
    } else {
      continue;
    }
    transfers.push_back({event.detail, event.device, event.share, std::move(direction), event.at});
  }
  return transfers;
}

http::Response owner_requests(const RouterState& router_state, const http::Request& request,
                              const http::RouteParams&) {
  if (auto pin = require_owner_pin(*router_state.state, request.headers); !pin) return pin.error().response();
  return list_answer("pending", router_state.state->pending_requests(), pending_entry);
}

http::Response owner_approve(const RouterState& router_state, const http::Request& request,
                             const http::RouteParams&) {
  auto body = http::read_json_body<http::AdminCode>(request);
  if (!body) return body.error().response();
  if (auto pin = require_owner_pin(*router_state.state, request.headers); !pin) return pin.error().response();
  return approve_by_code(*router_state.state, body->code, "owner approved pairing");
}

http::Response owner_deny(const RouterState& router_state, const http::Request& request,
                          const http::RouteParams&) {
  auto body = http::read_json_body<http::AdminCode>(request);
  if (!body) return body.error().response();
  if (auto pin = require_owner_pin(*router_state.state, request.headers); !pin) return pin.error().response();
  return deny_by_code(*router_state.state, body->code, "owner denied pairing");
}

http::Response owner_devices(const RouterState& router_state, const http::Request& request,
                             const http::RouteParams&) {
  if (auto pin = require_owner_pin(*router_state.state, request.headers); !pin) return pin.error().response();
  return list_answer("devices", router_state.state->devices(), device_entry);
}

http::Response owner_transfers(const RouterState& router_state, const http::Request& request,
                               const http::RouteParams&) {
  if (auto pin = require_owner_pin(*router_state.state, request.headers); !pin) return pin.error().response();
  return list_answer("transfers", transfers_from_activity(router_state.state->recent_activity()),
                     transfer_entry);
}

void register_owner_routes(http::RouterBuilder& api, const RouterState& router_state) {
  api.get("/owner/requests", with_state(router_state, owner_requests))
      .post("/owner/requests/approve", with_state(router_state, owner_approve))
      .post("/owner/requests/deny", with_state(router_state, owner_deny))
      .get("/owner/devices", with_state(router_state, owner_devices))
      .get("/owner/transfers", with_state(router_state, owner_transfers));
}

}  // namespace quillet::server::handlers
