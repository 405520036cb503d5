#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/file_descriptor.hpp"
#include "server/handlers/api_error.hpp"
#include "server/handlers/handler_context.hpp"
#include "server/http/headers.hpp"
#include "server/server_state.hpp"

// Who may use a share, and what a request may reach inside it: the bearer
// token, the share gate that every route under /shares/:id/ (but the share
// list and pairing) passes first, and the opening of a folder the request
// names beneath the share's root.
namespace quillet::server::handlers {

// What a request wants of a share.
enum class Access { Read, Write };

// The token of the first "authorization" header written "Bearer <token>"
// (the scheme exactly so), trimmed of white space; it may be empty. A value
// with a byte outside tab and 0x20..0x7E gives none.
std::optional<std::string> bearer_token(const http::Headers& headers);

// The name of the client that owns the request's bearer token, whether or
// not the gate looked at the token; "A device" when it names none.
std::string device_name(const ServerState& state, const http::Headers& headers);

// The share as this request's exposure may see it: through the tunnel a
// local share does not exist. nullptr when unknown.
const Share* visible_share(const HandlerContext& context, std::string_view share_id);

// The share gate: 404 for a share this exposure cannot see, 401 when pairing
// is required and the token is missing or not valid for the share, 403 when
// a Write is asked of a read-only share; otherwise a copy of the share.
std::expected<Share, ApiError> authorize_share(const HandlerContext& context,
                                               const std::optional<std::string>& token,
                                               std::string_view share_id, Access access);

// The folder the client's path `path` names, opened for listing beneath
// the share's root: `not_a_folder` (400) when it names something else, else
// refused as its CoreError answers.
std::expected<core::FileDescriptor, ApiError> open_share_folder(const Share& share, std::string_view path,
                                                                std::string_view not_a_folder);

}  // namespace quillet::server::handlers
