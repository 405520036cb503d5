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

#include "core/beneath.hpp"
#include "core/paths.hpp"
#include "core/rfc3339.hpp"
#include "core/text.hpp"
#include "server/handlers/api_error.hpp"
#include "server/handlers/file_stream.hpp"
#include "server/handlers/files.hpp"
#include "server/handlers/json_text.hpp"
#include "server/handlers/request_records.hpp"
#include "server/handlers/share_gate.hpp"
#include "server/handlers/texts.hpp"
#include "server/handlers/walk_slots.hpp"
#include "server/http/byte_range.hpp"
#include "server/http/extract.hpp"
#include "server/runtime/blocking.hpp"
#include "server/runtime/frame_delete_warning.hpp"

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

// One entry of a listed folder: a real folder to walk, or a candidate item
// with what its own directory entry says (links not followed).
struct Listed {
  std::string name;
  bool folder = false;
  std::uint64_t size = 0;
  timespec modified{};
};

// One folder being walked: the folder, open, its shown path, its entries
// and how far the walk has got through them.
struct Frame {
  FileDescriptor folder;
  std::string shown;
  std::vector<Listed> entries;
  std::size_t next = 0;
};

bool hidden(std::string_view name) {
  return !name.empty() && name.front() == '.' && core::is_valid_utf8(name);
}

// A name that is shown as it is: valid UTF-8 and no "\" (which is shown as
// "/"). Two such names of one folder never show alike, and none shows a "/".
bool shown_as_is(std::string_view name) {
  return name.find('\\') == std::string_view::npos && core::is_valid_utf8(name);
}

MediaItem item_for(const Listed& entry, const std::string& folder_shown) {
  MediaItem item;
  item.modified_at = core::format_rfc3339(core::UnixTime{static_cast<std::int64_t>(entry.modified.tv_sec),
                                                         static_cast<std::uint32_t>(entry.modified.tv_nsec)})
                         .value_or(std::string());
  item.name = core::lossy_utf8(entry.name);
  item.path.reserve(folder_shown.size() + 1 + entry.name.size());
  item.path = folder_shown;
  item.path += '/';
  item.path += shown_text(entry.name);
  item.size = entry.size;
  item.kind = media_kind(fs::path(entry.name));
  return item;
}

// Orders a folder's entries as their items' paths order: an entry by its
// name, a folder by its name and "/", which every path below it begins with.
// Only for names that are shown as they are.
bool before(const Listed& a, const Listed& b) {
  const std::size_t common = std::min(a.name.size(), b.name.size());
  if (const int order = a.name.compare(0, common, b.name, 0, common); order != 0) return order < 0;
  // One name begins the other: what follows it decides ("/" for a folder,
  // nothing for an entry that ends there).
  const auto after = [common](const Listed& entry) -> int {
    if (entry.name.size() > common) return static_cast<unsigned char>(entry.name[common]);
    return entry.folder ? '/' : -1;
  };
  return after(a) < after(b);
}

// The entries of the open folder `fd`; nothing when it cannot be listed. The
// type comes from the listing where it tells it, so a folder costs no stat;
// a file's size and time come from a stat of its entry. When every name is
// shown as it is, the entries are put in the order of their items' paths,
// else `in_walk_order` is set and they stay in the file system's order.
Frame list_folder(FileDescriptor fd, std::string shown, bool& in_walk_order) {
  Frame frame;
  frame.shown = std::move(shown);
  if (!fd) return frame;
  struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  const int own = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  if (own < 0) return frame;
  const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(own));
  if (!dir) {
    ::close(own);
    return frame;
  }
  frame.folder = std::move(fd);
  bool sortable = true;
  // A read error ends the listing; what it gave so far is kept.
  while (const dirent* raw = ::readdir(dir.get())) {
    const std::string_view name = raw->d_name;
    if (name == "." || name == "..") continue;
    bool folder = raw->d_type == DT_DIR;
    struct stat info {};
    if (raw->d_type == DT_UNKNOWN) {
      if (::fstatat(::dirfd(dir.get()), raw->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      folder = S_ISDIR(info.st_mode);
    }
    if (!folder && hidden(name)) continue;
    if (!folder && raw->d_type != DT_UNKNOWN &&
        ::fstatat(::dirfd(dir.get()), raw->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    sortable = sortable && shown_as_is(name);
    frame.entries.push_back(
        Listed{std::string(name), folder, static_cast<std::uint64_t>(info.st_size), info.st_mtim});
  }
  if (sortable) {
    std::ranges::sort(frame.entries, before);
  } else {
    in_walk_order = true;
  }
  return frame;
}

// A subfolder of an open folder, entered without following a link: a folder
// swapped for a link since it was listed is not walked.
FileDescriptor open_subfolder(const FileDescriptor& parent, const std::string& name) {
  return FileDescriptor(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The shown path of the folder a walk starts in: "" for the root itself.
std::string shown_folder(const std::vector<std::string_view>& names) {
  std::string shown;
  for (const std::string_view name : names) shown += "/" + shown_text(name);
  return shown;
}

// What the stream finds on the blocking pool: the file's length, the answer
// to the Range header, and the open file.
struct LookedUp {
  std::uint64_t total = 0;
  http::RangeAnswer answer;
  FileDescriptor file;
};

// The token of the Authorization header, else the query's.
std::optional<std::string> media_token(const http::Request& request, const MediaQuery& query) {
  if (auto token = bearer_token(request.headers)) return token;
  return query.token;
}

std::optional<std::string_view> header_value(const http::Headers& headers, std::string_view name) {
  if (const std::string* value = headers.find(name)) return *value;
  return std::nullopt;
}

}  // namespace

std::vector<MediaItem> scan_media(const fs::path& root, std::string_view folder) {
  // Depth first, a subfolder's items in its entry's place: the order in
  // which a walk that calls itself would gather them. Where every folder's
  // names are shown as they are, each folder's entries are put in order
  // before they are walked, and the items come out in the order of their
  // paths. Else the folders concerned keep the file system's order and the
  // whole list is sorted at the end (stable, so that equal paths keep the
  // walk's order).
  std::vector<MediaItem> items;
  const auto names = core::share_path_names(folder);
  if (!names) return items;
  auto root_fd = core::open_share_root(root);
  if (!root_fd) return items;
  auto start = core::open_beneath(root_fd->get(), folder, O_RDONLY | O_DIRECTORY);
  if (!start) return items;
  bool in_walk_order = false;
  std::vector<Frame> walk;
  walk.push_back(list_folder(std::move(*start), shown_folder(*names), in_walk_order));
  while (!walk.empty()) {
    Frame& frame = walk.back();
    if (frame.next == frame.entries.size()) {
      walk.pop_back();
      continue;
    }
    const Listed& entry = frame.entries[frame.next++];
    if (!entry.folder) {
      items.push_back(item_for(entry, frame.shown));
      continue;
    }
    std::string shown = frame.shown + "/" + shown_text(entry.name);
    // `frame` may move when the walk grows.
    Frame child = list_folder(open_subfolder(frame.folder, entry.name), std::move(shown), in_walk_order);
    walk.push_back(std::move(child));
  }
  if (in_walk_order) {
    std::ranges::stable_sort(items, [](const MediaItem& a, const MediaItem& b) { return a.path < b.path; });
  }
  return items;
}

// The list answer, written straight into text: keys in ascending byte order,
// compact, as the JSON writer writes it.
std::string media_list_json(const std::vector<MediaItem>& items) {
  std::string out;
  out.reserve(16 + items.size() * 128);
  out += "{\"items\":[";
  for (const MediaItem& item : items) {
    if (out.back() != '[') out += ',';
    out += "{\"modifiedAt\":";
    append_json_string(out, item.modified_at);
    out += ",\"name\":";
    append_json_string(out, item.name);
    out += ",\"path\":";
    append_json_string(out, item.path);
    out += ",\"size\":";
    out += std::to_string(item.size);
    out += ",\"type\":\"";
    out += media_kind_text(item.kind);
    out += "\"}";
  }
  out += "]}";
  return out;
}

asio::awaitable<http::Response> list_media(HandlerContext context, http::Request request,
                                           http::RouteParams params) {
  auto asked = read_share_request(params, request, read_media_query);
  if (!asked) co_return asked.error().response();
  auto share = authorize_share(context, media_token(request, asked->record), asked->share_id, Access::Read);
  if (!share) co_return share.error().response();

  // The walk waits on the disk for as long as the tree is large: it runs on
  // the blocking pool, a bounded number of them per share at a time.
  static const std::shared_ptr<WalkSlots> walks = WalkSlots::create(kMediaWalksPerShare);
  const WalkSlots::Held slot = co_await walks->acquire(asked->share_id);
  auto walk = [root = share->root] { return media_list_json(scan_media(root, "")); };
  auto listed = co_await runtime::run_blocking(std::move(walk));
  if (!listed) co_return ApiError::task_failed().response();
  co_return json_text_response(std::move(*listed));
}

QUILLET_FRAME_DELETE_WARNING_OFF
asio::awaitable<http::Response> stream_media(HandlerContext context, http::Request request,
                                             http::RouteParams params) {
  auto asked = read_share_request(params, request, read_media_query);
  if (!asked) co_return asked.error().response();
  auto share = authorize_share(context, media_token(request, asked->record), asked->share_id, Access::Read);
  if (!share) co_return share.error().response();

  // The open, then, unless the range is refused, the answer to the range.
  // A file the kernel finds from its caches alone is opened here, on the
  // connection's thread; any other, and every refusal, takes one trip to
  // the blocking pool. Named before the await: g++ 12 destroys a lambda made
  // inside a co_await expression twice.
  std::optional<std::string> range_header;
  if (const auto range = header_value(request.headers, "range")) range_header.emplace(*range);
  std::expected<LookedUp, ApiError> looked_up;
  if (auto opened = open_share_file_now(share->root, asked->record.path)) {
    looked_up = LookedUp{opened->size, http::answer_for_range(range_header, opened->size), std::move(opened->fd)};
  } else {
    auto look_up = [root = share->root, path = asked->record.path,
                    range_header = std::move(range_header)]() -> std::expected<LookedUp, ApiError> {
      auto opened = open_share_file(root, path);
      if (!opened) return std::unexpected(std::move(opened.error()));
      LookedUp found{opened->size, {}, std::move(opened->fd)};
      found.answer = http::answer_for_range(range_header, found.total);
      return found;
    };
    auto blocking = co_await runtime::run_blocking(std::move(look_up));
    if (!blocking) co_return ApiError::task_failed().response();
    looked_up = std::move(*blocking);
  }
  if (!looked_up) co_return looked_up.error().response();
  LookedUp& found = *looked_up;
  const std::uint64_t total = found.total;
  const http::RangeAnswer& answer = found.answer;
  if (std::holds_alternative<http::Unsatisfiable>(answer)) {
    http::Response refused = http::Response::empty(416);
    refused.headers.add("content-range", http::unsatisfied_content_range(total));
    co_return refused;
  }
  auto file = std::move(found.file);
  http::Headers headers;
  headers.add("content-type", std::string(content_type_for(last_name(asked->record.path))));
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
QUILLET_FRAME_DELETE_WARNING_ON

}  // namespace quillet::server::handlers
