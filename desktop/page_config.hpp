#pragma once

#include <optional>
#include <string>
#include <string_view>

// What the native side hands the page besides its commands: the values of
// window.quillet.config and the content security policy of every response
// of the app scheme.
namespace quillet::desktop {

// Replaces every `from` in `text` with `to` (the placeholders of the
// policy and of the bridge's scripts).
void replace_all(std::string& text, std::string_view from, std::string_view to);

// The origin ("https://host:port", the port only when given) of an http or
// https address; none for anything else.
std::optional<std::string> http_origin(std::string_view url);

// The policy from its one-line template: "{usage-origin}" becomes the usage
// address's origin, or goes (with the space before it) when there is none.
std::string content_security_policy(std::string_view policy_template, std::string_view usage_url);

struct PageConfig {
  std::string usage_url;    // "" sends nothing
  std::string product_url;  // the product's web address
};

// The usage address from QUILLET_USAGE_URL when it holds an http or https
// address, else "".
std::string usage_url_from_environment();

// window.quillet.config as a JSON object.
std::string page_config_json(const PageConfig& config);

}  // namespace quillet::desktop
