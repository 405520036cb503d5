#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "core/error.hpp"
#include "server/handlers/share_gate.hpp"
#include "server/http/asio.hpp"
#include "server/http/headers.hpp"
#include "server/http/request_records.hpp"
#include "server/http/response.hpp"

// Changing a share's contents: delete, rename, new folder. The change itself
// runs on the blocking pool; the share's root folder is never touched.
namespace quillet::server::handlers {

namespace asio = boost::asio;

// DELETE /shares/:id/files: the share gate (as a read) and the owner PIN,
// then removes one file or a whole folder tree; records the "delete" event.
asio::awaitable<http::Response> delete_file(RouterState router, std::string share_id, http::Headers headers,
                                            http::DeleteBody body);

// PATCH /shares/:id/files/rename: moves one entry to another path of the
// share, replacing a file at the target.
asio::awaitable<http::Response> rename_file(RouterState router, std::string share_id, http::Headers headers,
                                            http::RenameBody body);

// POST /shares/:id/folders: creates a folder and the folders missing above it.
asio::awaitable<http::Response> create_folder(RouterState router, std::string share_id, http::Headers headers,
                                              http::CreateFolderBody body);

// The blocking changes, for the pool.
// Removes a folder with everything in it, or a single entry; an entry that
// is no longer there is an I/O error (ENOENT), not a success.
std::expected<void, core::CoreError> remove_entry(const std::filesystem::path& path, bool folder);
// Neither of these two writes through a symbolic link standing at the final
// component of the target: that is PathEscape.
std::expected<void, core::CoreError> move_entry(const std::filesystem::path& from,
                                                const std::filesystem::path& to);
std::expected<void, core::CoreError> make_folders(const std::filesystem::path& folder);

}  // namespace quillet::server::handlers
