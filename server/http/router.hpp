#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/runtime/asio.hpp"

namespace quillet::server::http {

// The `:name` segments of the matched route, still percent-encoded (decoding
// can fail, and that is a refusal of its own: see extract.hpp).
class RouteParams {
 public:
  void add(std::string name, std::string raw) { values_.emplace_back(std::move(name), std::move(raw)); }
  // The raw segment for `name`, or nullptr when the route has no such segment.
  const std::string* raw(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

using Handler = std::function<asio::awaitable<Response>(Request, RouteParams)>;
// What a route can refuse from a request's head alone, before its body is
// read: the answer its handler would give, or nullopt. It sees the head
// only (the body is empty), so it may refuse only what no body could change.
using HeadCheck = std::function<std::optional<Response>(const Request&, const RouteParams&)>;

// How a route takes its request's body: whole, buffered by the transport up
// to kBodyLimit, or as it arrives (Request::streamed_body), with no bound.
enum class BodyUse { Whole, Streamed };

// What the application decides for every path under a prefix, before the
// generic layers act on it.
struct PathRules {
  // False: the CORS layer leaves these paths alone (no preflight answer, no
  // headers added), so browsers get nothing from them.
  bool cors = true;
  // Runs once a route under the prefix matched, before its method is looked
  // up; a response it gives is the answer, and no handler runs.
  std::function<std::optional<Response>(const Request&)> admit;
};

class Router;

// Collects routes: exact paths whose segments are literal or `:name`. A GET
// route answers HEAD too. Methods are matched case-sensitively.
class RouterBuilder {
 public:
  RouterBuilder& route(std::string method, std::string_view path, Handler handler, HeadCheck check = {},
                       BodyUse body = BodyUse::Whole);
  RouterBuilder& get(std::string_view path, Handler handler);  // GET, then HEAD
  RouterBuilder& post(std::string_view path, Handler handler) {
    return route("POST", path, std::move(handler));
  }
  RouterBuilder& patch(std::string_view path, Handler handler) {
    return route("PATCH", path, std::move(handler));
  }
  RouterBuilder& delete_(std::string_view path, Handler handler) {
    return route("DELETE", path, std::move(handler));
  }
  // Sets the rules of `prefix` and every path below it (a whole segment:
  // "/a" covers "/a" and "/a/b", not "/ab"). Where prefixes nest, the
  // longest one's rules hold.
  RouterBuilder& rules(std::string prefix, PathRules rules);
  // Adds every route and rule of `inner` under `prefix` (e.g. "/api/v1");
  // the bare prefix itself is no route.
  RouterBuilder& nest(std::string_view prefix, const RouterBuilder& inner);

  // The router: tracing first, then CORS (unless the path's rules turn it
  // off), then routing.
  Router build() const;

  struct Segment {
    std::string text;  // the literal, or the parameter's name
    bool param = false;
  };
  struct Method {
    std::string name;
    Handler handler;
    HeadCheck head_check;
    BodyUse body = BodyUse::Whole;
  };
  struct Route {
    std::vector<Segment> pattern;
    std::vector<Method> methods;  // in the order added
  };
  struct PrefixRules {
    std::string prefix;
    PathRules rules;
  };

 private:
  Route& route_for(std::vector<Segment> pattern);
  std::vector<Route> routes_;
  std::vector<PrefixRules> rules_;
};

// Cheap to copy (one shared, immutable route table); serves any number of
// requests at once, on whatever executor the caller's coroutine runs.
class Router {
 public:
  // Never fails: every outcome, a handler's exception included, is a response.
  asio::awaitable<Response> handle(Request request) const;
  // For a request whose body has not been read yet: the answer handle()
  // would give when the head alone decides it (no route, a path rule's
  // refusal, no such method, CORS preflight, the route's HeadCheck), traced
  // like any answer; nullopt when the body is needed.
  std::optional<Response> answer_from_head(const Request& head) const;
  // True when the route and method of `head` take the body as it arrives:
  // the transport then hands the request over with Request::streamed_body
  // as soon as the head is in.
  bool streams_body(const Request& head) const;

  struct Table;  // opaque

 private:
  friend class RouterBuilder;
  explicit Router(std::shared_ptr<const Table> table) : table_(std::move(table)) {}
  std::shared_ptr<const Table> table_;
};

}  // namespace quillet::server::http
