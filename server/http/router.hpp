#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http/asio.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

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

class Router;

// Collects routes: exact paths whose segments are literal or `:name`. A GET
// route answers HEAD too. Methods are matched case-sensitively.
class RouterBuilder {
 public:
  RouterBuilder& route(std::string method, std::string_view path, Handler handler);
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
  // Adds every route of `inner` under `prefix` (e.g. "/api/v1"); the bare
  // prefix itself is no route.
  RouterBuilder& nest(std::string_view prefix, const RouterBuilder& inner);

  // The router: tracing first, then CORS, then routing.
  Router build() const;

  struct Segment {
    std::string text;  // the literal, or the parameter's name
    bool param = false;
  };
  struct Method {
    std::string name;
    Handler handler;
  };
  struct Route {
    std::vector<Segment> pattern;
    std::vector<Method> methods;  // in the order added
  };

 private:
  Route& route_for(std::vector<Segment> pattern);
  std::vector<Route> routes_;
};

// Cheap to copy (one shared, immutable route table); serves any number of
// requests at once, on whatever executor the caller's coroutine runs.
class Router {
 public:
  // Never fails: every outcome, a handler's exception included, is a response.
  asio::awaitable<Response> handle(Request request) const;

  struct Table;  // opaque

 private:
  friend class RouterBuilder;
  explicit Router(std::shared_ptr<const Table> table) : table_(std::move(table)) {}
  std::shared_ptr<const Table> table_;
};

}  // namespace quillet::server::http
