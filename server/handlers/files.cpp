/*
 * Answers two read-only routes of a share, the listing of a folder and the download of a file, and
 * shapes the paths and names they show. Both routes read the request, pass the share gate and only
 * then open what the path names; the first step that fails supplies the response. A listing is
 * built whole in memory, while a download hands its open descriptor to a stream. Names and paths
 * in the answers come from the path the client sent, not from where a link leads.
 */
#include "server/handlers/files.hpp"

#include <nlohmann/json.hpp>

#include <system_error>
#include <vector>

#include "core/json_record.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "server/handlers/api_error.hpp"
#include "server/handlers/file_stream.hpp"
#include "server/handlers/json_text.hpp"
#include "server/handlers/mime_types.hpp"
#include "server/handlers/request_records.hpp"
#include "server/handlers/share_gate.hpp"
#include "server/handlers/texts.hpp"
#include "server/http/extract.hpp"

namespace quillet::server::handlers {

namespace {

// The listing answer, written directly rather than built as a JSON value:
// keys in ascending byte order, compact, as the JSON responder writes it.
std::string listing_json(const std::vector<core::FileEntry>& entries, std::string_view display) {
  std::string out;
  // Only an estimate to save reallocations; longer names simply make the string grow.
  out.reserve(64 + entries.size() * 96);
  out += "{\"items\":[";
  for (const core::FileEntry& entry : entries) {
    // Each finished entry ends in "}", so "[" is the last character only before the first one, and
    // no comma is written there.
    if (out.back() != '[') out += ',';
    out += "{\"modifiedAt\":";
    if (entry.modified) {
      append_json_string(out, *entry.modified);
    } else {
      out += "null";
    }
    out += ",\"name\":";
    append_json_string(out, entry.name);
    out += ",\"size\":";
    out += std::to_string(entry.size);
    out += entry.is_dir ? ",\"type\":\"folder\"}" : ",\"type\":\"file\"}";
  }
  out += "],\"path\":";
  append_json_string(out, display);
  out += '}';
  return out;
}

}  // namespace

std::string display_path(std::string_view path) {
  path = core::trim_path_separators(path);
  if (path.empty()) return "/";
  std::string display = "/";
  // Both separators come out alike: `docs\a` becomes "/docs/a".
  for (const char c : path) display += c == '\\' ? '/' : c;
  return display;
}

// Keeps the latest component that is neither empty nor "." while walking from the left: "/a/./b/."
// gives "b". For "/a/.." the last one is "..", which names no entry, so the whole text is
// returned.
std::string display_last_component(std::string_view display) {
  std::string_view last;
  std::string_view rest = display;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (!component.empty() && component != ".") last = component;
    // Needed to end the loop: `npos + 1` wraps to 0, so `remove_prefix` would remove nothing and
    // the same component would be found again.
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (last.empty() || last == "..") return std::string(display);
  return std::string(last);
}

std::filesystem::path last_name(std::string_view path) {
  const auto names = core::share_path_names(path);
  // A path that cannot be split and one without names both give an empty result; `download_name`
  // then falls back to its fixed name.
  if (!names || names->empty()) return {};
  return std::filesystem::path(names->back());
}

std::string download_name(const std::filesystem::path& resolved) {
  const std::filesystem::path name = resolved.filename();
  if (name.empty()) return "download";
  return core::lossy_utf8(name.native());
}

std::string clean_header_filename(std::string_view name) {
  std::string clean;
  clean.reserve(name.size());
  for (const char c : name) {
    // Where `char` is signed, bytes from 0x80 up are negative and would count as below 0x20, which
    // would strip every non-ASCII letter from a UTF-8 name.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '"') continue;
    clean += c;
  }
  return clean;
}

asio::awaitable<http::Response> list_files(HandlerContext context, http::Request request,
                                           http::RouteParams params) {
  auto asked = read_share_request(params, request, read_path_query);
  if (!asked) co_return asked.error().response();
  auto share = authorize_share(context, bearer_token(request.headers), asked->share_id, Access::Read);
  if (!share) co_return share.error().response();
  auto folder = open_share_folder(*share, asked->record.path, kNotADirectory);
  if (!folder) co_return folder.error().response();
  // Lists through the descriptor just opened instead of looking the path up again, so the entries
  // belong to the folder that was checked.
  auto entries = core::list_directory(folder->get());
  if (!entries) co_return ApiError::from_core(std::move(entries.error())).response();
  co_return json_text_response(listing_json(*entries, display_path(asked->record.path)));
}

asio::awaitable<http::Response> download_file(HandlerContext context, http::Request request,
                                              http::RouteParams params) {
  auto asked = read_share_request(params, request, read_path_query);
  if (!asked) co_return asked.error().response();
  const std::string& share_id = asked->share_id;
  // Comes before the file is opened, so a refused request is not told whether the file exists.
  auto share = authorize_share(context, bearer_token(request.headers), share_id, Access::Read);
  if (!share) co_return share.error().response();
  auto file = co_await open_for_reading(share->root, asked->record.path);
  if (!file) co_return file.error().response();

  // The name as the client wrote it: the entry it names may be a link.
  const std::filesystem::path entry = last_name(asked->record.path);
  const std::string name = download_name(entry);
  http::Headers answer_headers;
  // The type follows from the name alone; the file's content is not looked at.
  answer_headers.add("content-type", std::string(content_type_for(entry)));
  // A quote inside the name would end the quoted value early, so the header takes a cleaned copy:
  // `a"b.txt` is sent as `ab.txt`. `name` itself stays unchanged for the log and the activity
  // record.
  answer_headers.add("content-disposition", "attachment; filename=\"" + clean_header_filename(name) + "\"");

  core::log::info(kHandlersLogTarget, kLogDownloaded, {{"file", name}, {"share", share_id}});
  // Recorded before the first byte goes out: a transfer broken off later
  // still counts as a download.
  context.state->record_activity(kDownloadKind, device_name(*context.state, request.headers), share_id, name);
  // With no length given, the stream runs to wherever the file ends when it gets there, so a file
  // that grows during the transfer is sent with its new bytes.
  co_return http::Response::stream(200, std::move(answer_headers), file_stream(std::move(file->fd)));
}

}  // namespace quillet::server::handlers
