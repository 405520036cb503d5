#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "server/handlers/router_state.hpp"
#include "server/http/asio.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/http/router.hpp"

// Putting files into a folder of a share from a multipart/form-data body.
namespace quillet::server::handlers {

namespace asio = boost::asio;

inline constexpr std::string_view kUploadTargetNotDirectory = "upload target is not a directory";
inline constexpr std::string_view kMalformedUpload = "malformed upload: ";
inline constexpr std::string_view kUploadReadError = "upload read error: ";
inline constexpr std::string_view kInvalidFilename = "invalid filename";
inline constexpr std::string_view kNoFilesInUpload = "no files in upload";

// The share-relative path of an uploaded file: the folder of the query with
// its separators at both ends dropped, then the file's name ("/name" for the
// root).
std::string upload_relative_path(std::string_view folder, std::string_view name);

// Writes `content` as the file `file`, whose folder must exist. The bytes go
// to a fresh file of a name no upload can produce, in the same folder, which
// then replaces `file` in one rename: no half-written file ever stands under
// the final name, and a failure removes the fresh file. A symbolic link at
// `file` is refused (PathEscape) instead of being replaced or written
// through. A replaced regular file passes its permission bits on. Blocks.
std::expected<void, core::CoreError> store_upload(const std::filesystem::path& file,
                                                  std::string_view content);

// POST /shares/:id/files/upload: each part of the body that carries a file
// name is stored in the folder of the query `path`, logged and recorded as an
// "upload" event before the next part is read; answers {"uploaded": [names]}.
// A failure in a later part leaves the files stored before it in place.
asio::awaitable<http::Response> upload_files(RouterState router, http::Request request,
                                             http::RouteParams params);

// Adds POST /shares/:id/files/upload to `api` (paths relative to /api/v1).
void register_upload_routes(http::RouterBuilder& api, const RouterState& router_state);

}  // namespace quillet::server::handlers
