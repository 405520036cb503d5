#include "server/handlers/files.hpp"

#include <nlohmann/json.hpp>

#include <system_error>
#include <vector>

#include "core/json_record.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "server/api_error.hpp"
#include "server/handlers/file_changes.hpp"
#include "server/handlers/file_stream.hpp"
#include "server/http/extract.hpp"
#include "server/mime_types.hpp"

namespace quillet::server::handlers {

namespace {

constexpr std::string_view kAnonymousDevice = "A device";

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Appends `text` as a JSON string exactly as the JSON writer writes it:
// quotes, backslashes and control characters escaped, every other byte as it
// is. Text that is not valid UTF-8 goes through the writer itself, which
// replaces what is invalid.
void append_json_string(std::string& out, std::string_view text) {
  if (!core::is_valid_utf8(text)) {
    out += core::write_json(nlohmann::json(std::string(text)));
    return;
  }
  static constexpr std::string_view kHex = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (const auto byte = static_cast<unsigned char>(c); byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// The listing answer, written directly rather than built as a JSON value:
// keys in ascending byte order, compact, as the JSON responder writes it.
std::string listing_json(const std::vector<core::FileEntry>& entries, std::string_view display) {
  std::string out;
  out.reserve(64 + entries.size() * 96);
  out += "{\"items\":[";
  for (const core::FileEntry& entry : entries) {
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

// The name of the client that owns the request's token, whether or not the
// gate looked at the token.
std::string device_name(const ServerState& state, const http::Headers& headers) {
  if (const auto token = bearer_token(headers)) {
    if (auto name = state.client_name_for_token(*token)) return std::move(*name);
  }
  return std::string(kAnonymousDevice);
}

// Reads the share id, then the path query, refusing in plain text what
// cannot be read, and hands them to `handler`.
using PathHandler = asio::awaitable<http::Response> (*)(RouterState, std::string, http::Headers,
                                                        http::PathQuery);

asio::awaitable<http::Response> with_path_query(RouterState router, http::Request request,
                                                http::RouteParams params, PathHandler handler) {
  auto share_id = http::path_segment(params, "id");
  if (!share_id) co_return share_id.error().response();
  auto query = http::read_path_query(request);
  if (!query) co_return query.error().response();
  co_return co_await handler(std::move(router), std::move(*share_id), std::move(request.headers),
                             std::move(*query));
}

// The same with a JSON body record, read last.
template <class Body>
using BodyHandler = asio::awaitable<http::Response> (*)(RouterState, std::string, http::Headers, Body);

template <class Body>
asio::awaitable<http::Response> with_json_body(RouterState router, http::Request request,
                                               http::RouteParams params, BodyHandler<Body> handler) {
  auto share_id = http::path_segment(params, "id");
  if (!share_id) co_return share_id.error().response();
  auto body = http::read_json_body<Body>(request);
  if (!body) co_return body.error().response();
  co_return co_await handler(std::move(router), std::move(*share_id), std::move(request.headers),
                             std::move(*body));
}

// The route handler; the request's copy of the router state lives in the
// coroutine's frame, not in the router.
http::Handler path_route(const RouterState& router_state, PathHandler handler) {
  return [router_state, handler](http::Request request, http::RouteParams params) {
    return with_path_query(router_state, std::move(request), std::move(params), handler);
  };
}

template <class Body>
http::Handler body_route(const RouterState& router_state, BodyHandler<Body> handler) {
  return [router_state, handler](http::Request request, http::RouteParams params) {
    return with_json_body<Body>(router_state, std::move(request), std::move(params), handler);
  };
}

// The share gate as a read, then the request's path resolved to an entry
// of the share that exists.
std::expected<std::filesystem::path, ApiError> readable_entry(const RouterState& router,
                                                              const http::Headers& headers,
                                                              std::string_view share_id,
                                                              std::string_view path) {
  auto share = authorize_share(router, bearer_token(headers), share_id, false);
  if (!share) return std::unexpected(std::move(share.error()));
  auto resolved = core::resolve_existing_in_share(share->root, path);
  if (!resolved) return std::unexpected(ApiError::from_core(std::move(resolved.error())));
  return std::move(*resolved);
}

}  // namespace

std::string display_path(std::string_view path) {
  while (!path.empty() && is_separator(path.front())) path.remove_prefix(1);
  while (!path.empty() && is_separator(path.back())) path.remove_suffix(1);
  if (path.empty()) return "/";
  std::string display = "/";
  for (const char c : path) display += c == '\\' ? '/' : c;
  return display;
}

std::string display_last_component(std::string_view display) {
  std::string_view last;
  std::string_view rest = display;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (!component.empty() && component != ".") last = component;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (last.empty() || last == "..") return std::string(display);
  return std::string(last);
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
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '"') continue;
    clean += c;
  }
  return clean;
}

asio::awaitable<http::Response> list_files(RouterState router, std::string share_id, http::Headers headers,
                                           http::PathQuery query) {
  auto resolved = readable_entry(router, headers, share_id, query.path);
  if (!resolved) co_return resolved.error().response();
  std::error_code ec;
  if (!std::filesystem::is_directory(*resolved, ec)) {
    co_return ApiError::bad_request("path is not a directory").response();
  }
  auto entries = core::list_directory(*resolved);
  if (!entries) co_return ApiError::from_core(std::move(entries.error())).response();
  co_return json_text_response(listing_json(*entries, display_path(query.path)));
}

asio::awaitable<http::Response> download_file(RouterState router, std::string share_id, http::Headers headers,
                                              http::PathQuery query) {
  auto resolved = readable_entry(router, headers, share_id, query.path);
  if (!resolved) co_return resolved.error().response();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*resolved, ec)) {
    co_return ApiError::bad_request("path is not a file").response();
  }
  auto file = co_await open_for_reading(*resolved);
  if (!file) co_return ApiError::from_core(core::CoreError::not_found()).response();

  const std::string name = download_name(*resolved);
  http::Headers answer_headers;
  answer_headers.add("content-type", std::string(content_type_for(*resolved)));
  answer_headers.add("content-disposition", "attachment; filename=\"" + clean_header_filename(name) + "\"");

  core::log::info(kHandlersLogTarget, "file downloaded", {{"file", name}, {"share", share_id}});
  // Recorded before the first byte goes out: a transfer broken off later
  // still counts as a download.
  router.state->record_activity("download", device_name(*router.state, headers), share_id, name);
  co_return http::Response::stream(200, std::move(answer_headers), file_stream(std::move(*file)));
}

void register_file_routes(http::RouterBuilder& api, const RouterState& router_state) {
  api.get("/shares/:id/files", path_route(router_state, list_files))
      .delete_("/shares/:id/files", body_route<http::DeleteBody>(router_state, delete_file))
      .get("/shares/:id/files/download", path_route(router_state, download_file))
      .patch("/shares/:id/files/rename", body_route<http::RenameBody>(router_state, rename_file))
      .post("/shares/:id/folders", body_route<http::CreateFolderBody>(router_state, create_folder));
}

}  // namespace quillet::server::handlers
