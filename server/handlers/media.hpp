#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "server/handlers/router_state.hpp"
#include "server/http/asio.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/http/router.hpp"
#include "server/mime_types.hpp"

// A share as a media library: every file of its tree with its kind, and the
// bytes of one file, whole or as one range, for players that seek.
namespace quillet::server::handlers {

namespace asio = boost::asio;

inline constexpr std::string_view kPathIsNotAFile = "path is not a file";

// One file of the library, from its own directory entry (links not followed).
struct MediaItem {
  std::string modified_at;  // RFC 3339 UTC; empty when the time has no such form
  std::string name;         // lossy UTF-8
  std::string path;         // "/" + the path below the root, "\" written as "/"
  std::uint64_t size = 0;
  MediaKind kind = MediaKind::File;

  friend bool operator==(const MediaItem&, const MediaItem&) = default;
};

// Every entry of `folder` and the folders below it that is not itself a real
// folder (files, and links whatever they point to), with paths relative to
// `root`, sorted by the bytes of `path`. Folders are walked whatever their
// names; entries whose valid UTF-8 name begins with "." are left out. Links
// are never followed, so the walk cannot loop; folders and entries that
// cannot be read are skipped. The walk keeps its own list of folders still
// to visit, so the depth of a tree costs no stack. Blocks the calling thread.
std::vector<MediaItem> scan_media(const std::filesystem::path& root, const std::filesystem::path& folder);

// GET /shares/:id/media: {"items": [...]} of the whole share, walked anew on
// the request's own thread.
asio::awaitable<http::Response> list_media(RouterState router, http::Request request,
                                           http::RouteParams params);

// GET /shares/:id/media/stream: the file of the query `path`, 200 whole or
// 206 for a Range, always with Content-Length; 416 "bytes */N" for a Range
// that gives no range. The token may also come as the query value `token`
// (the header wins). The body is read in pieces from the range's start; a
// read that fails midway ends it short of its announced length.
asio::awaitable<http::Response> stream_media(RouterState router, http::Request request,
                                             http::RouteParams params);

// Adds GET /shares/:id/media and GET /shares/:id/media/stream to `api`
// (paths relative to /api/v1).
void register_media_routes(http::RouterBuilder& api, const RouterState& router_state);

}  // namespace quillet::server::handlers
