#pragma once

#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>

// The app scheme: the page's own files, from the resource bundle built from
// ui/, each response with the content security policy as a header.
namespace quillet::desktop::shell {

inline constexpr const char* kAppScheme = "quillet";
inline constexpr const char* kAppStartUri = "quillet://app/index.html";

// The bundle path of a request's path ("/" is index.html); none for a path
// with an empty, "." or ".." segment or one that does not decode.
std::optional<std::string> page_resource_path(std::string_view request_path);

// A file of the shell's own part of the bundle ("bridge_page.js", …); ""
// when it is missing.
std::string shell_resource_text(std::string_view name);

// Registers the scheme on `context` as secure, answering from the bundle
// with `policy` on every response.
void register_app_scheme(WebKitWebContext* context, std::string policy);

}  // namespace quillet::desktop::shell
