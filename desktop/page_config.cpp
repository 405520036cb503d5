/*
 * Builds the content security policy and the config JSON the page gets. The policy admits the
 * usage address by its origin alone, and http_origin also decides whether the environment's
 * address is taken at all.
 */
#include "desktop/page_config.hpp"

#include <boost/url/parse.hpp>

#include <cstdlib>

#include "core/json_record.hpp"
#include "desktop/texts.hpp"

namespace quillet::desktop {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
  // again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::optional<std::string> http_origin(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
  const auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) return std::nullopt;
  std::string origin = scheme == boost::urls::scheme::http ? "http://" : "https://";
  origin += parsed->encoded_host_and_port();
  return origin;
}

std::string content_security_policy(std::string_view policy_template, std::string_view usage_url) {
  std::string policy(policy_template);
  while (!policy.empty() && (policy.back() == '\n' || policy.back() == '\r' || policy.back() == ' ')) {
    policy.pop_back();
  }
  if (auto origin = http_origin(usage_url)) {
    replace_all(policy, "{usage-origin}", *origin);
  } else {
    // The spaced form goes first, so "'self' {usage-origin};" becomes "'self';" with no gap left;
    // the second pass takes placeholders with no space before them.
    replace_all(policy, " {usage-origin}", "");
    replace_all(policy, "{usage-origin}", "");
  }
  return policy;
}

std::string usage_url_from_environment() {
  const char* value = std::getenv(kUsageUrlVariable);
  if (value == nullptr || !http_origin(value)) return "";
  return value;
}

std::string page_config_json(const PageConfig& config) {
  return "{\"usageUrl\":" + core::write_json(config.usage_url) + ",\"productUrl\":" +
         core::write_json(config.product_url) + "}";
}

}  // namespace quillet::desktop
