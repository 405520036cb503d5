#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "server/api_error.hpp"
#include "server/handlers/router_state.hpp"
#include "server/http/headers.hpp"
#include "server/http/router.hpp"
#include "server/records.hpp"
#include "server/server_state.hpp"

// The owner routes: whoever presents the host PIN in "x-master-pin" lists
// and decides waiting pairing requests and sees devices and transfers. They
// exist only on the LAN listener.
namespace quillet::server::handlers {

inline constexpr std::string_view kOwnerPinHeader = "x-master-pin";
inline constexpr std::string_view kOwnerPinRequired = "this action requires the owner master PIN";
// The key of the owner checks in the state's attempt limiter: one budget for
// every caller, so that spreading guesses over connections gains nothing.
inline constexpr std::string_view kOwnerPinAttemptsKey = "owner";
inline constexpr std::size_t kTransferListLimit = 30;

// The owner PIN check: the first "x-master-pin" header, visible ASCII and
// tabs only, trimmed of spaces and tabs, must equal the host PIN (compared
// in constant time). Otherwise 403; a wrong PIN counts against the state's
// owner budget, and while that is spent every check answers 429.
std::expected<void, ApiError> require_owner_pin(ServerState& state, const http::Headers& headers);

// The newest downloads ("down") and uploads ("up") of an activity log given
// newest first, at most kTransferListLimit of them; other kinds are skipped.
std::vector<Transfer> transfers_from_activity(const std::vector<ActivityEvent>& newest_first);

// GET /owner/requests
http::Response owner_requests(const RouterState& router_state, const http::Request& request,
                              const http::RouteParams& params);
// POST /owner/requests/approve with an AdminCode
http::Response owner_approve(const RouterState& router_state, const http::Request& request,
                             const http::RouteParams& params);
// POST /owner/requests/deny with an AdminCode
http::Response owner_deny(const RouterState& router_state, const http::Request& request,
                          const http::RouteParams& params);
// GET /owner/devices
http::Response owner_devices(const RouterState& router_state, const http::Request& request,
                             const http::RouteParams& params);
// GET /owner/transfers
http::Response owner_transfers(const RouterState& router_state, const http::Request& request,
                               const http::RouteParams& params);

// Adds the five owner routes to `api` (paths relative to /api/v1).
void register_owner_routes(http::RouterBuilder& api, const RouterState& router_state);

}  // namespace quillet::server::handlers
