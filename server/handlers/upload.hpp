#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "server/handlers/handler_context.hpp"

// Putting files into a folder of a share from a multipart/form-data body.
namespace quillet::server::handlers {

// Writes `content` as the file `file`, whose folder must exist. The bytes go
// to a fresh file of a name no upload can produce, in the same folder, which
// then replaces `file` in one rename: no half-written file ever stands under
// the final name, and a failure removes the fresh file. A symbolic link at
// `file` is refused (PathEscape) instead of being replaced or written
// through. A replaced regular file passes its permission bits on. Blocks.
// `file` is the name `name` in the open folder `folder`.
std::expected<void, core::CoreError> store_upload(int folder, const std::string& name,
                                                  std::string_view content);

// POST /shares/:id/files/upload: each part of the body that carries a file
// name is stored in the folder of the query `path`, logged and recorded as an
// "upload" event before the next part is read; answers {"uploaded": [names]}.
// A failure in a later part leaves the files stored before it in place.
asio::awaitable<http::Response> upload_files(HandlerContext context, http::Request request,
                                             http::RouteParams params);
// What upload_files refuses before it reads the body (share id, query,
// content type, share gate: a read-only share among them), decided from the
// head, so that such an upload is refused before its body is sent.
std::optional<http::Response> upload_head_check(const HandlerContext& context, const http::Request& head,
                                                const http::RouteParams& params);

}  // namespace quillet::server::handlers
