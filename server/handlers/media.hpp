#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "server/handlers/handler_context.hpp"
#include "server/handlers/mime_types.hpp"

// A share as a media library: every file of its tree with its kind, and the
// bytes of one file, whole or as one range, for players that seek.
namespace quillet::server::handlers {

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
// to visit, so the depth of a tree costs no stack. `folder` is the client's
// path of the folder below `root` to start in; it and every folder below it
// are opened through descriptors beneath the root, so a folder swapped for a
// link during the walk is not entered. Blocks the calling thread.
std::vector<MediaItem> scan_media(const std::filesystem::path& root, std::string_view folder);

// GET /shares/:id/media: {"items": [...]} of the whole share, walked anew on
// the blocking pool, at most kMediaWalksPerShare walks of one share at once.
asio::awaitable<http::Response> list_media(HandlerContext context, http::Request request,
                                           http::RouteParams params);

// GET /shares/:id/media/stream: the file of the query `path`, 200 whole or
// 206 for a Range, always with Content-Length; 416 "bytes */N" for a Range
// that gives no range. The token may also come as the query value `token`
// (the header wins). The body is the file from the range's start, which the
// LAN listener sends with sendfile and other transports read in pieces; a
// read that fails midway ends it short of its announced length.
asio::awaitable<http::Response> stream_media(HandlerContext context, http::Request request,
                                             http::RouteParams params);

}  // namespace quillet::server::handlers
