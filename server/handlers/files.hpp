#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "server/handlers/share_gate.hpp"
#include "server/http/asio.hpp"
#include "server/http/headers.hpp"
#include "server/http/request_records.hpp"
#include "server/http/response.hpp"
#include "server/http/router.hpp"

// Browsing a share and fetching its files.
namespace quillet::server::handlers {

namespace asio = boost::asio;

// The form in which the file routes echo a request's path: separators at
// both ends dropped, "\" written as "/", a leading "/"; "/" when nothing is
// left. Not normalised: "a/./b" stays "/a/./b".
std::string display_path(std::string_view path);

// The last name of a display path ("." components skipped); the whole
// display path when it ends in ".." or has no name at all.
std::string display_last_component(std::string_view display);

// The last component of a resolved path as text (invalid UTF-8 replaced),
// "download" when there is none.
std::string download_name(const std::filesystem::path& resolved);

// `name` made safe for a quoted header parameter: double quotes and every
// ASCII control character (CR, LF, tab, DEL, …) left out.
std::string clean_header_filename(std::string_view name);

// GET /shares/:id/files: the entries of one folder of the share.
asio::awaitable<http::Response> list_files(RouterState router, std::string share_id, http::Headers headers,
                                           http::PathQuery query);

// GET /shares/:id/files/download: records the download, then streams the
// file as an attachment in pieces, with no announced length.
asio::awaitable<http::Response> download_file(RouterState router, std::string share_id, http::Headers headers,
                                              http::PathQuery query);

// Adds the file routes to `api` (paths relative to /api/v1): GET and DELETE
// /shares/:id/files (in that order), GET /shares/:id/files/download, PATCH
// /shares/:id/files/rename and POST /shares/:id/folders.
void register_file_routes(http::RouterBuilder& api, const RouterState& router_state);

}  // namespace quillet::server::handlers
