#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "server/handlers/handler_context.hpp"

// Browsing a share and fetching its files.
namespace quillet::server::handlers {

// The form in which the file routes echo a request's path: separators at
// both ends dropped, "\" written as "/", a leading "/"; "/" when nothing is
// left. Not normalised: "a/./b" stays "/a/./b".
std::string display_path(std::string_view path);

// The last name of a display path ("." components skipped); the whole
// display path when it ends in ".." or has no name at all.
std::string display_last_component(std::string_view display);

// The last component of a resolved path as text (invalid UTF-8 replaced),
// "download" when there is none.
// The last name of the client's path `path` as a path of its own (empty
// for the root): what a download is named after and typed by.
std::filesystem::path last_name(std::string_view path);

std::string download_name(const std::filesystem::path& resolved);

// `name` made safe for a quoted header parameter: double quotes and every
// ASCII control character (CR, LF, tab, DEL, …) left out.
std::string clean_header_filename(std::string_view name);

// GET /shares/:id/files?path=…: the entries of one folder of the share.
asio::awaitable<http::Response> list_files(HandlerContext context, http::Request request,
                                           http::RouteParams params);

// GET /shares/:id/files/download?path=…: records the download, then streams
// the file as an attachment in pieces, with no announced length.
asio::awaitable<http::Response> download_file(HandlerContext context, http::Request request,
                                              http::RouteParams params);

}  // namespace quillet::server::handlers
