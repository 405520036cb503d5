/*
 * Fits two kinds of handler, one that waits and one that answers at once, to the single handler
 * type the router calls.
 */
#include "server/handlers/router_state.hpp"

#include <utility>

namespace quillet::server::handlers {

namespace {

// The request's copy of the router state lives in this frame.
asio::awaitable<http::Response> answer_at_once(RouterState router_state, http::Request request,
                                               http::RouteParams params, StateHandler handler) {
  // The handler takes references, and they point at this coroutine's own by-value parameters,
  // which live until it returns.
  co_return handler(router_state, request, params);
}

}  // namespace

http::Handler with_state(const RouterState& router_state, AsyncStateHandler handler) {
  // The captured state is copied again for each call, so the running handler never refers back to
  // this closure.
  return [router_state, handler](http::Request request, http::RouteParams params) {
    return handler(router_state, std::move(request), std::move(params));
  };
}

http::Handler with_state(const RouterState& router_state, StateHandler handler) {
  return [router_state, handler](http::Request request, http::RouteParams params) {
    return answer_at_once(router_state, std::move(request), std::move(params), handler);
  };
}

}  // namespace quillet::server::handlers
