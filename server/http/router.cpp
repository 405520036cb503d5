/*
 * Matches requests against a table of path patterns and per-prefix rules, and runs the handler of
 * the route it finds. RouterBuilder collects the routes, and build() copies them into a constant
 * table that routers share. From there a request takes one of two ways: handle() runs it through
 * tracing, CORS and routing to a response, while answer_from_head() takes the same decisions on
 * the head alone and gives nullopt when the handler is needed. Both go through match(), so a
 * refusal comes out the same either way.
 */
#include "server/http/router.hpp"

#include <exception>
#include <expected>
#include <optional>

#include "core/log.hpp"
#include "server/http/cors.hpp"
#include "server/http/extract.hpp"
#include "server/http/tracing.hpp"

namespace quillet::server::http {

// Constant once built. The rules and methods found for a request are pointers into these vectors,
// so the table must outlive that request.
struct Router::Table {
  std::vector<RouterBuilder::Route> routes;
  std::vector<RouterBuilder::PrefixRules> rules;
};

namespace {

using Segment = RouterBuilder::Segment;
using Route = RouterBuilder::Route;

// The pieces are views into `path` and keep empty segments: "/a/" gives "a" and "", and "/" gives
// one empty segment. A path without a leading slash gives none, which find_route takes as no
// match.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  if (!path.starts_with('/')) return segments;
  path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// "/notes/:id" becomes the literal "notes" and the parameter "id". The text is copied, so a
// pattern doesn't depend on the caller's string.
std::vector<Segment> parse_pattern(std::string_view path) {
  std::vector<Segment> pattern;
  for (std::string_view text : split_path(path)) {
    if (text.starts_with(':')) {
      pattern.push_back({std::string(text.substr(1)), true});
    } else {
      pattern.push_back({std::string(text), false});
    }
  }
  return pattern;
}

// Parameter names don't count: "/a/:x" and "/a/:y" are one route. It keeps the names it was first
// added with, and handlers added later must look their parameters up under those.
bool same_pattern(const std::vector<Segment>& a, const std::vector<Segment>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].param != b[i].param || (!a[i].param && a[i].text != b[i].text)) return false;
  }
  return true;
}

bool matches(const Route& route, const std::vector<std::string_view>& segments) {
  if (route.pattern.size() != segments.size()) return false;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& segment = route.pattern[i];
    // A parameter takes any segment but an empty one, so "/notes/" doesn't reach "/notes/:id".
    if (segment.param ? segments[i].empty() : segment.text != segments[i]) return false;
  }
  return true;
}

// Where two patterns both match, a literal segment beats a parameter at the
// first place they differ.
bool more_specific(const Route& a, const Route& b) {
  // Both patterns matched the same path, so they are equally long and the index fits both. For
  // "/a/b", "/a/:x" beats "/:y/b" at the first segment.
  for (std::size_t i = 0; i < a.pattern.size(); ++i) {
    if (a.pattern[i].param != b.pattern[i].param) return !a.pattern[i].param;
  }
  return false;
}

// The order of adding doesn't matter: route_for merges equal patterns, so two routes matching one
// path differ somewhere in literal against parameter, and more_specific decides between them.
const Route* find_route(const std::vector<Route>& routes, std::string_view path) {
  const std::vector<std::string_view> segments = split_path(path);
  if (segments.empty()) return nullptr;
  const Route* best = nullptr;
  for (const Route& route : routes) {
    if (matches(route, segments) && (best == nullptr || more_specific(route, *best))) best = &route;
  }
  return best;
}

bool under_prefix(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return false;
  const std::string_view rest = path.substr(prefix.size());
  // What follows the prefix must start a new segment. A prefix written "/a/" therefore doesn't
  // cover "/a/b", as the rest is "b"; prefixes go without a trailing slash.
  return rest.empty() || rest.starts_with('/');
}

// The rules of the longest prefix that covers `path`, or nullptr.
const PathRules* rules_for(const Router::Table& table, std::string_view path) {
  const RouterBuilder::PrefixRules* best = nullptr;
  for (const auto& entry : table.rules) {
    // Strictly longer, so of two entries with the same prefix the one added first holds.
    if (under_prefix(path, entry.prefix) && (best == nullptr || entry.prefix.size() > best->prefix.size())) {
      best = &entry;
    }
  }
  return best == nullptr ? nullptr : &best->rules;
}

std::string allow_list(const Route& route) {
  std::string allow;
  for (const auto& method : route.methods) {
    if (!allow.empty()) allow += ',';
    allow += method.name;
  }
  return allow;
}

// A HEAD answer keeps status and headers, announces the length a GET would
// have sent, and drops the body.
void strip_body_for_head(Response& response) {
  // Only a string body has its size at hand here; other kinds are dropped with no length added.
  // The size has to be read before the body is reset below.
  if (const auto* text = std::get_if<std::string>(&response.body)) {
    if (!response.headers.contains("content-length")) {
      response.headers.add("content-length", std::to_string(text->size()));
    }
  }
  response.body = std::monostate{};
}

// The request and the parameters are taken by value and `handler` by reference: it lives in the
// table, which serve() holds until the answer is there. An exception ends here as a logged error
// and an empty 500.
asio::awaitable<Response> call_handler(const Handler& handler, Request request, RouteParams params) {
  try {
    co_return co_await handler(std::move(request), std::move(params));
  } catch (const std::exception& error) {
    core::log::error("quillet_server", "request handler failed", {{"error", error.what()}});
  } catch (...) {
    core::log::error("quillet_server", "request handler failed", {{"error", "unknown exception"}});
  }
  co_return Response::empty(500);
}

}  // namespace

const std::string* RouteParams::raw(std::string_view name) const {
  for (const auto& [key, value] : values_) {
    if (key == name) return &value;
  }
  return nullptr;
}

// The reference holds only until the next route is added, since routes_ may then move its
// elements.
RouterBuilder::Route& RouterBuilder::route_for(std::vector<Segment> pattern) {
  for (Route& route : routes_) {
    if (same_pattern(route.pattern, pattern)) return route;
  }
  routes_.push_back({std::move(pattern), {}});
  return routes_.back();
}

RouterBuilder& RouterBuilder::route(std::string method, std::string_view path, Handler handler,
                                    HeadCheck check, BodyUse body) {
  route_for(parse_pattern(path))
      .methods.push_back({std::move(method), std::move(handler), std::move(check), body});
  return *this;
}

RouterBuilder& RouterBuilder::get(std::string_view path, Handler handler) {
  Route& route = route_for(parse_pattern(path));
  route.methods.push_back({"GET", handler, {}, BodyUse::Whole});
  // HEAD runs the very same handler as GET; route_request drops the body afterwards.
  route.methods.push_back({"HEAD", std::move(handler), {}, BodyUse::Whole});
  return *this;
}

RouterBuilder& RouterBuilder::rules(std::string prefix, PathRules rules) {
  rules_.push_back({std::move(prefix), std::move(rules)});
  return *this;
}

RouterBuilder& RouterBuilder::nest(std::string_view prefix, const RouterBuilder& inner) {
  const std::vector<Segment> head = parse_pattern(prefix);
  for (const Route& route : inner.routes_) {
    // Nesting "/notes/:id" under "/api" gives api, notes, :id. An inner "/" keeps its empty
    // segment and answers "/api/", not "/api".
    std::vector<Segment> pattern = head;
    pattern.insert(pattern.end(), route.pattern.begin(), route.pattern.end());
    Route& target = route_for(std::move(pattern));
    target.methods.insert(target.methods.end(), route.methods.begin(), route.methods.end());
  }
  for (const PrefixRules& entry : inner.rules_)
    rules_.push_back({std::string(prefix) + entry.prefix, entry.rules});
  return *this;
}

Router RouterBuilder::build() const {
  // The vectors are copied, so the builder can be extended further without changing routers
  // already built.
  return Router(std::make_shared<const Router::Table>(Router::Table{routes_, rules_}));
}

namespace {

// The method a request reaches and its parameters, or the refusal that
// comes before any handler: no route, the path's rule, no such method.
struct Matched {
  const RouterBuilder::Method* method = nullptr;
  RouteParams params;
};

// The order decides which refusal wins: an unknown path gets 404 before `admit` is asked, and
// `admit` comes before the 405, so a refused caller doesn't learn the allowed methods.
std::expected<Matched, Response> match(const Router::Table& table, const PathRules* rules,
                                       const Request& request) {
  const Route* route = find_route(table.routes, request.path());
  if (route == nullptr) return std::unexpected(Response::empty(404));
  if (rules != nullptr && rules->admit) {
    if (std::optional<Response> refusal = rules->admit(request)) return std::unexpected(std::move(*refusal));
  }
  Matched matched;
  for (const auto& candidate : route->methods) {
    // The first entry of a name wins; adding the same method to a route again has no effect on
    // matching.
    if (candidate.name == request.method) {
      matched.method = &candidate;
      break;
    }
  }
  if (matched.method == nullptr) {
    Response response = Response::empty(405);
    response.headers.add("allow", allow_list(*route));
    return std::unexpected(std::move(response));
  }
  const std::vector<std::string_view> segments = split_path(request.path());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // The sizes agree because the route matched this path. The segment is copied because the view
    // points into the request, which is moved on to the handler.
    if (route->pattern[i].param) matched.params.add(route->pattern[i].text, std::string(segments[i]));
  }
  return matched;
}

// `table` and `rules` live in the caller's frame, which awaits this one.
asio::awaitable<Response> route_request(const Router::Table& table, const PathRules* rules, Request request) {
  // The transport gave up on the body: no route can answer without it.
  if (request.body_state == BodyState::TimedOut) co_return body_timed_out().response();
  auto matched = match(table, rules, request);
  if (!matched) co_return std::move(matched.error());
  // Read now, since `request` is moved away in the next statement.
  const bool head = request.method == "HEAD";
  Response response =
      co_await call_handler(matched->method->handler, std::move(request), std::move(matched->params));
  if (head) strip_body_for_head(response);
  co_return response;
}

// What route_request would answer before its handler reads the body.
std::optional<Response> route_from_head(const Router::Table& table, const PathRules* rules,
                                        const Request& head) {
  auto matched = match(table, rules, head);
  if (!matched) return std::move(matched.error());
  // The route and method exist but nothing more can be said without the handler, so the request
  // goes on to handle().
  if (!matched->method->head_check) return std::nullopt;
  std::optional<Response> refusal;
  try {
    refusal = matched->method->head_check(head, matched->params);
  } catch (const std::exception& error) {
    core::log::error("quillet_server", "request handler failed", {{"error", error.what()}});
    refusal = Response::empty(500);
  }
  if (refusal && head.method == "HEAD") strip_body_for_head(*refusal);
  return refusal;
}

// Tracing, then CORS, then routing. `table` is held here, in the coroutine's
// frame, so the router may be dropped while its requests run (and `rules`,
// which points into it, stays valid).
asio::awaitable<Response> serve(std::shared_ptr<const Router::Table> table, Request request) {
  // The trace and the rules are taken from the request before it is moved into route_request.
  RequestTrace trace(request);
  const PathRules* rules = rules_for(*table, request.path());
  Response response;
  // A path with no rules gets CORS. Where the rules turn it off, a preflight is routed like any
  // other request.
  if (rules != nullptr && !rules->cors) {
    response = co_await route_request(*table, rules, std::move(request));
  } else if (is_cors_preflight(request)) {
    // Answered before routing, so neither a missing route nor `admit` affects a preflight.
    response = cors_preflight_response();
  } else {
    response = co_await route_request(*table, rules, std::move(request));
    // Refusals and errors get the headers too, not only a handler's answers.
    add_cors_headers(response);
  }
  trace.finish(response);
  co_return response;
}

}  // namespace

asio::awaitable<Response> Router::handle(Request request) const { return serve(table_, std::move(request)); }

// The layers of serve(), for a head: a request answered here is traced as
// one; one that goes on is traced when handle() serves it.
std::optional<Response> Router::answer_from_head(const Request& head) const {
  const PathRules* rules = rules_for(*table_, head.path());
  std::optional<Response> answer;
  // These branches mirror serve() and must change together with it, or a request would be answered
  // differently depending on when its body is read.
  if (rules != nullptr && !rules->cors) {
    answer = route_from_head(*table_, rules, head);
  } else if (is_cors_preflight(head)) {
    answer = cors_preflight_response();
  } else {
    answer = route_from_head(*table_, rules, head);
    if (answer) add_cors_headers(*answer);
  }
  if (answer) RequestTrace(head).finish(*answer);
  return answer;
}

bool Router::streams_body(const Request& head) const {
  const Route* route = find_route(table_->routes, head.path());
  if (route == nullptr) return false;
  for (const auto& method : route->methods) {
    // The first entry of that name decides, as in match(), so the body mode belongs to the handler
    // that will run. An unknown path or method gives false.
    if (method.name == head.method) return method.body == BodyUse::Streamed;
  }
  return false;
}

}  // namespace quillet::server::http
