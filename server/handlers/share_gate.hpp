#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "server/api_error.hpp"
#include "server/handlers/router_state.hpp"
#include "server/http/headers.hpp"
#include "server/server_state.hpp"

// Who may use a share: the bearer token of a request and the gate that every
// route under /shares/:id/ (but the share list and pairing) passes first.
namespace quillet::server::handlers {

inline constexpr std::string_view kShareNotFound = "share not found";
inline constexpr std::string_view kMissingBearerToken = "missing bearer token";
inline constexpr std::string_view kNotPaired = "not paired with this share";
inline constexpr std::string_view kPermissionDenied = "permission denied for this operation";

// The token of the first "authorization" header written "Bearer <token>"
// (the scheme exactly so), trimmed of white space; it may be empty. A value
// with a byte outside tab and 0x20..0x7E gives none.
std::optional<std::string> bearer_token(const http::Headers& headers);

// The share as this request's exposure may see it: through the tunnel a
// local share does not exist. nullptr when unknown.
const Share* visible_share(const RouterState& router_state, std::string_view share_id);

// The share gate: 404 for a share this exposure cannot see, 401 when pairing
// is required and the token is missing or not valid for the share, 403 for
// a `write` to a read-only share; otherwise a copy of the share.
std::expected<Share, ApiError> authorize_share(const RouterState& router_state,
                                               const std::optional<std::string>& token,
                                               std::string_view share_id, bool write);

}  // namespace quillet::server::handlers
