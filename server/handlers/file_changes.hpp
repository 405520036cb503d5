#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "core/error.hpp"
#include "server/handlers/api_error.hpp"
#include "server/handlers/handler_context.hpp"

// Changing a share's contents: delete, rename, new folder. The change itself
// runs on the blocking pool; the share's root folder is never touched.
namespace quillet::server::handlers {

// DELETE /shares/:id/files with a DeleteBody: the share gate (as a read)
// and the owner PIN, then removes one file or a whole folder tree; records
// the "delete" event.
asio::awaitable<http::Response> delete_file(HandlerContext context, http::Request request,
                                            http::RouteParams params);

// PATCH /shares/:id/files/rename with a RenameBody: moves one entry to
// another path of the share, replacing a file at the target.
asio::awaitable<http::Response> rename_file(HandlerContext context, http::Request request,
                                            http::RouteParams params);

// POST /shares/:id/folders with a CreateFolderBody: creates a folder and the
// folders missing above it.
asio::awaitable<http::Response> create_folder(HandlerContext context, http::Request request,
                                              http::RouteParams params);

// The blocking changes, for the pool. Each opens the share's root `root`
// and works beneath it through descriptors only, so that a folder swapped
// for a link meanwhile never takes the change out of the share. The answers
// are those of the routes.
//
// Removes what `path` names: a folder with everything in it (walked without
// following links), or a single entry. The root in any spelling is refused;
// an entry that is no longer there is an I/O error (ENOENT), not a success.
std::expected<void, ApiError> delete_in_share(const std::filesystem::path& root, std::string_view path);
// Moves `from` to `to`. A symbolic link standing at `to` is PathEscape, and
// so is a link moved to where its target would lead out of the share.
std::expected<void, ApiError> rename_in_share(const std::filesystem::path& root, std::string_view from,
                                              std::string_view to);
// Makes the folder `path` and the folders missing above it; a link at the
// last name is PathEscape.
std::expected<void, ApiError> make_folders_in_share(const std::filesystem::path& root, std::string_view path);

}  // namespace quillet::server::handlers
