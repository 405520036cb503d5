#pragma once

#include <expected>
#include <string_view>

#include "server/handlers/api_error.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/server_state.hpp"

// Approving and denying a waiting pairing request by its code, as the owner
// routes and the local administration routes both do it.
namespace quillet::server::handlers {

enum class Decision { Approve, Deny };

// Who may decide: the owner routes check the host PIN, the administration
// routes the peer.
using DecisionCheck = std::expected<void, ApiError> (*)(ServerState& state, const http::Request& request);

// Reads the AdminCode body, then passes `check`, then decides the first
// waiting request with that code (an approval creates its client, paired
// now): {"ok":true} after the INFO event `log_message` with the field
// `code` (nothing logged when it is empty), 404 when no request with that
// code waits.
http::Response decide_by_code(ServerState& state, const http::Request& request, Decision decision,
                              DecisionCheck check, std::string_view log_message);

}  // namespace quillet::server::handlers
