#include "server/handlers/media.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "core/paths.hpp"
#include "core/rfc3339.hpp"
#include "core/text.hpp"
#include "server/api_error.hpp"
#include "server/blocking.hpp"
#include "server/handlers/file_stream.hpp"
#include "server/handlers/share_gate.hpp"
#include "server/http/byte_range.hpp"
#include "server/http/extract.hpp"
#include "server/http/request_records.hpp"

namespace quillet::server::handlers {

namespace {

namespace fs = std::filesystem;

// The form of a path below the root that media items show: lossy UTF-8,
// "\" written as "/".
std::string shown_text(std::string_view raw) {
  std::string text = core::lossy_utf8(raw);
  std::ranges::replace(text, '\\', '/');
  return text;
}

// The shown path of the folder a walk starts in: "" for the root itself.
std::string shown_folder(const fs::path& root, const fs::path& folder) {
  const fs::path relative = folder.lexically_relative(root);
  if (relative.empty() || relative == ".") return {};
  return "/" + shown_text(relative.native());
}

// One entry of a listed folder: an item, or a real folder to walk.
struct Listed {
  std::variant<MediaItem, fs::path> entry;
  std::string shown;  // a folder's shown path
};

// One folder being walked: its entries in the file system's order and how
// far the walk has got through them.
struct Frame {
  std::vector<Listed> entries;
  std::size_t next = 0;
};

bool hidden(std::string_view name) {
  return !name.empty() && name.front() == '.' && core::is_valid_utf8(name);
}

MediaItem item_for(std::string_view name, std::string shown, const struct stat& info) {
  MediaItem item;
  item.modified_at = core::format_rfc3339(core::UnixTime{static_cast<std::int64_t>(info.st_mtim.tv_sec),
                                                         static_cast<std::uint32_t>(info.st_mtim.tv_nsec)})
                         .value_or(std::string());
  item.name = core::lossy_utf8(name);
  item.path = std::move(shown);
  item.size = static_cast<std::uint64_t>(info.st_size);
  item.kind = media_kind(fs::path(name));
  return item;
}

// The entries of one folder; nothing when it cannot be listed. Subfolders
// are entered with O_NOFOLLOW, so a folder swapped for a link since it was
// listed is not walked.
Frame list_folder(const fs::path& folder, const std::string& shown, bool follow) {
  Frame frame;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return frame;
  struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    ::close(fd);
    return frame;
  }
  // A read error ends the listing; what it gave so far is kept.
  while (const dirent* raw = ::readdir(dir.get())) {
    const std::string_view name = raw->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (::fstatat(::dirfd(dir.get()), raw->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string child_shown = shown + "/" + shown_text(name);
    if (S_ISDIR(info.st_mode)) {
      frame.entries.push_back({folder / name, std::move(child_shown)});
    } else if (!hidden(name)) {
      frame.entries.push_back({item_for(name, std::move(child_shown), info), {}});
    }
  }
  return frame;
}

// What the stream finds on the blocking pool: the file's length, the answer
// to the Range header, and the open file unless that answer is a refusal.
struct LookedUp {
  std::uint64_t total = 0;
  http::RangeAnswer answer;
  FileDescriptor file;
};

http::Response not_found() { return ApiError::from_core(core::CoreError::not_found()).response(); }

// The token of the Authorization header, else the query's.
std::optional<std::string> media_token(const http::Request& request, const http::MediaQuery& query) {
  if (auto token = bearer_token(request.headers)) return token;
  return query.token;
}

std::optional<std::string_view> header_value(const http::Headers& headers, std::string_view name) {
  if (const std::string* value = headers.find(name)) return *value;
  return std::nullopt;
}

}  // namespace

std::vector<MediaItem> scan_media(const fs::path& root, const fs::path& folder) {
  // Depth first, each folder's entries in the order the file system gives
  // them and a subfolder's items in its entry's place: the order in which a
  // walk that calls itself would gather them, so that the stable sort below
  // orders equal paths alike.
  std::vector<MediaItem> items;
  std::vector<Frame> walk;
  walk.push_back(list_folder(folder, shown_folder(root, folder), true));
  while (!walk.empty()) {
    Frame& frame = walk.back();
    if (frame.next == frame.entries.size()) {
      walk.pop_back();
      continue;
    }
    Listed& listed = frame.entries[frame.next++];
    if (auto* item = std::get_if<MediaItem>(&listed.entry)) {
      items.push_back(std::move(*item));
    } else {
      // `frame` may move when the walk grows.
      Frame child = list_folder(std::get<fs::path>(listed.entry), listed.shown, false);
      walk.push_back(std::move(child));
    }
  }
  std::ranges::stable_sort(items, [](const MediaItem& a, const MediaItem& b) { return a.path < b.path; });
  return items;
}

asio::awaitable<http::Response> list_media(RouterState router, http::Request request,
                                           http::RouteParams params) {
  auto share_id = http::path_segment(params, "id");
  if (!share_id) co_return share_id.error().response();
  auto query = http::read_media_query(request);
  if (!query) co_return query.error().response();
  auto share = authorize_share(router, media_token(request, *query), *share_id, false);
  if (!share) co_return share.error().response();

  nlohmann::json items = nlohmann::json::array();
  for (const MediaItem& item : scan_media(share->root, share->root)) {
    items.push_back(nlohmann::json{{"modifiedAt", item.modified_at},
                                   {"name", item.name},
                                   {"path", item.path},
                                   {"size", item.size},
                                   {"type", media_kind_text(item.kind)}});
  }
  co_return json_response(nlohmann::json{{"items", std::move(items)}});
}

asio::awaitable<http::Response> stream_media(RouterState router, http::Request request,
                                             http::RouteParams params) {
  auto share_id = http::path_segment(params, "id");
  if (!share_id) co_return share_id.error().response();
  auto query = http::read_media_query(request);
  if (!query) co_return query.error().response();
  auto share = authorize_share(router, media_token(request, *query), *share_id, false);
  if (!share) co_return share.error().response();
  auto resolved = core::resolve_existing_in_share(share->root, query->path);
  if (!resolved) co_return ApiError::from_core(std::move(resolved.error())).response();
  std::error_code ec;
  if (!fs::is_regular_file(*resolved, ec))
    co_return ApiError::bad_request(std::string(kPathIsNotAFile)).response();

  // The metadata, then, unless the range is refused, the open: both in one
  // trip to the blocking pool. Named before the await: g++ 12 destroys a
  // lambda made inside a co_await expression twice.
  std::optional<std::string> range_header;
  if (const auto range = header_value(request.headers, "range")) range_header.emplace(*range);
  auto look_up = [path = *resolved, range_header = std::move(range_header)]() -> std::optional<LookedUp> {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    LookedUp found{static_cast<std::uint64_t>(info.st_size), {}, {}};
    found.answer = http::answer_for_range(range_header, found.total);
    if (std::holds_alternative<http::Unsatisfiable>(found.answer)) return found;
    found.file = FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!found.file) return std::nullopt;
    return found;
  };
  auto looked_up = co_await run_blocking(std::move(look_up));
  if (!looked_up || !*looked_up) co_return not_found();
  LookedUp& found = **looked_up;
  const std::uint64_t total = found.total;
  const http::RangeAnswer& answer = found.answer;
  if (std::holds_alternative<http::Unsatisfiable>(answer)) {
    http::Response refused = http::Response::empty(416);
    refused.headers.add("content-range", http::unsatisfied_content_range(total));
    co_return refused;
  }
  auto file = std::move(found.file);
  http::Headers headers;
  headers.add("content-type", std::string(content_type_for(*resolved)));
  headers.add("accept-ranges", "bytes");
  if (const auto* range = std::get_if<http::ByteRange>(&answer)) {
    headers.add("content-range", http::content_range(*range, total));
    headers.add("content-length", std::to_string(range->length()));
    co_return http::Response::stream(206, std::move(headers),
                                     file_stream(std::move(file), range->start, range->length()));
  }
  headers.add("content-length", std::to_string(total));
  co_return http::Response::stream(200, std::move(headers), file_stream(std::move(file), 0, total));
}

void register_media_routes(http::RouterBuilder& api, const RouterState& router_state) {
  api.get("/shares/:id/media", with_state(router_state, list_media))
      .get("/shares/:id/media/stream", with_state(router_state, stream_media));
}

}  // namespace quillet::server::handlers
