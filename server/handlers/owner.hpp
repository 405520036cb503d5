#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "server/handlers/api_error.hpp"
#include "server/handlers/handler_context.hpp"
#include "server/http/request.hpp"
#include "server/records.hpp"
#include "server/server_state.hpp"

// The owner routes: whoever presents the host PIN in "x-master-pin" lists
// and decides waiting pairing requests and sees devices and transfers. They
// exist only on the LAN listener.
namespace quillet::server::handlers {

inline constexpr std::string_view kOwnerPinHeader = "x-master-pin";

// The owner PIN check: the first "x-master-pin" header, visible ASCII and
// tabs only, trimmed of spaces and tabs, must equal the host PIN (compared
// in constant time). Otherwise 403. A wrong PIN is a guess of the host PIN
// and spends the state's budgets of the host PIN and of the request's peer
// (ServerState::check_host_pin); while either is spent every check by that
// peer answers 429.
std::expected<void, ApiError> require_owner_pin(ServerState& state, const http::Request& request);

// The newest downloads ("down") and uploads ("up") of an activity log given
// newest first, at most kTransferListLimit of them; other kinds are skipped.
std::vector<Transfer> transfers_from_activity(const std::vector<ActivityEvent>& newest_first);

// GET /owner/requests
asio::awaitable<http::Response> owner_requests(HandlerContext context, http::Request request,
                                               http::RouteParams params);
// POST /owner/requests/approve with an AdminCode
asio::awaitable<http::Response> owner_approve(HandlerContext context, http::Request request,
                                              http::RouteParams params);
// POST /owner/requests/deny with an AdminCode
asio::awaitable<http::Response> owner_deny(HandlerContext context, http::Request request,
                                           http::RouteParams params);
// GET /owner/devices
asio::awaitable<http::Response> owner_devices(HandlerContext context, http::Request request,
                                              http::RouteParams params);
// GET /owner/transfers
asio::awaitable<http::Response> owner_transfers(HandlerContext context, http::Request request,
                                                http::RouteParams params);

}  // namespace quillet::server::handlers
