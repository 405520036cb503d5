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

// POST /shares/:id/files/upload: each part of the body that carries a file
// name is stored in the folder of the query `path`, logged and recorded as an
// "upload" event before the next part is read; answers {"uploaded": [names]}.
// The body is read as it arrives and each file written as its bytes come,
// so a file of any size passes through about a MiB of memory; a file takes
// its name only once it is whole (see IncomingFile). A failure in a later
// part leaves the files stored before it in place, and nothing of the part
// it cut short; a full disk answers 507.
asio::awaitable<http::Response> upload_files(HandlerContext context, http::Request request,
                                             http::RouteParams params);
// What upload_files refuses before it reads the body (share id, query,
// content type, share gate: a read-only share among them), decided from the
// head, so that such an upload is refused before its body is sent.
std::optional<http::Response> upload_head_check(const HandlerContext& context, const http::Request& head,
                                                const http::RouteParams& params);

}  // namespace quillet::server::handlers
