#pragma once

#include <optional>
#include <string_view>

#include "server/http/response.hpp"
#include "server/server_state.hpp"

// Approving and denying a waiting pairing request by its code, as the owner
// routes and the local administration routes both do it.
namespace quillet::server::handlers {

inline constexpr std::string_view kNoPendingRequest = "no pending request with that code";

// {"ok":true} once the request with `code` is approved (its client created,
// paired now), after the INFO event `log_message` with the field `code`;
// 404 when no request with that code waits.
http::Response approve_by_code(ServerState& state, std::string_view code, std::string_view log_message);

// The same for a denial; `log_message` empty logs nothing.
http::Response deny_by_code(ServerState& state, std::string_view code, std::string_view log_message);

}  // namespace quillet::server::handlers
