/*
 * Answers WebKit's requests under the app scheme from the GLib resource bundle and hands the
 * shell's own files out as text. register_app_scheme stores the policy with the web context; for
 * each request WebKit then calls back into answer_request, which maps the path through
 * page_resource_path and replies with the bytes or a not-found error. Requests are looked up below
 * kPagePrefix and shell files below kShellPrefix, which keeps the two sets of names apart.
 */
#include "desktop/shell/gtk/app_scheme.hpp"

#include <gio/gio.h>

#include <memory>

#include "server/handlers/mime_types.hpp"

namespace quillet::desktop::shell {

namespace {

// This prefix has no final slash because the checked request path brings its own; kShellPrefix
// ends in one because its names come without.
constexpr std::string_view kPagePrefix = "/app/morvane/quillet/ui";
constexpr std::string_view kShellPrefix = "/app/morvane/quillet/shell/";

struct GFreeDeleter {
  void operator()(void* pointer) const { g_free(pointer); }
};

void answer_request(WebKitURISchemeRequest* request, const std::string& policy) {
  const auto path = page_resource_path(webkit_uri_scheme_request_get_path(request));
  GBytes* bytes = nullptr;
  // A refused path and a name missing from the bundle both leave bytes null and so get the same
  // not-found answer.
  if (path) bytes = g_resources_lookup_data(path->c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference to the bytes, so this one can be dropped; the response does
  // the same with the stream below.
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  // The header map below is the response's whole truth to WebKitGTK: a
  // type set only apart from it is dropped, and with nosniff a style sheet
  // or a module script without its type is refused.
  const std::string content_type(server::handlers::content_type_for(*path));
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

std::optional<std::string> page_resource_path(std::string_view request_path) {
  if (request_path.empty() || request_path == "/") request_path = "/index.html";
  if (!request_path.starts_with('/')) return std::nullopt;
  // Decoding comes before the segment check so that escaped dots and slashes are judged too:
  // /a/%2e%2e/b becomes /a/../b and is refused. The result is null for a malformed escape or an
  // encoded NUL.
  const std::unique_ptr<char, GFreeDeleter> decoded(
      g_uri_unescape_string(std::string(request_path).c_str(), nullptr));
  if (!decoded) return std::nullopt;
  const std::string_view text(decoded.get());
  std::string_view rest = text.substr(1);
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    // For /js/app.js the loop checks "js", then "app.js", and accepts. For /js/ the rest after the
    // slash is empty, so the path is refused.
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return std::string(kPagePrefix) + std::string(text);
}

std::string shell_resource_text(std::string_view name) {
  const std::string path = std::string(kShellPrefix) + std::string(name);
  GBytes* bytes = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) return "";
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // The data belongs to the bytes object, so it is copied before the reference is dropped, and by
  // length because it need not end in a NUL.
  std::string text(data, size);
  g_bytes_unref(bytes);
  return text;
}

void register_app_scheme(WebKitWebContext* context, std::string policy) {
  // The policy moves to a heap string that outlives this call: each request reads it through the
  // data pointer, and the last callback deletes it when WebKit drops the registration.
  webkit_web_context_register_uri_scheme(
      context, kAppScheme,
      [](WebKitURISchemeRequest* request, gpointer data) {
        answer_request(request, *static_cast<const std::string*>(data));
      },
      new std::string(std::move(policy)), [](gpointer data) { delete static_cast<std::string*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
}

}  // namespace quillet::desktop::shell
