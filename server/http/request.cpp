#include "server/http/request.hpp"

namespace quillet::server::http {

namespace {

// The target without a fragment (clients should not send one, but it is never
// part of the path or the query).
std::string_view without_fragment(std::string_view target) { return target.substr(0, target.find('#')); }

// Path and query of the target: origin form as it is, absolute form from the
// first "/" after the authority.
std::string_view path_and_query(std::string_view target) {
  target = without_fragment(target);
  if (target.starts_with('/')) return target;
  const auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return target;  // "*" or not a target at all
  const auto path_start = target.find_first_of("/?", scheme_end + 3);
  if (path_start == std::string_view::npos) return "/";
  return target.substr(path_start);
}

}  // namespace

std::string_view Request::path() const {
  const std::string_view rest = path_and_query(target);
  const std::string_view path = rest.substr(0, rest.find('?'));
  return path.empty() && !rest.empty() ? std::string_view("/") : path;
}

std::optional<std::string_view> Request::query() const {
  const std::string_view rest = path_and_query(target);
  const auto mark = rest.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  return rest.substr(mark + 1);
}

}  // namespace quillet::server::http
