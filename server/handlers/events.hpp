#pragma once

#include <chrono>
#include <string>

#include "server/activity_broadcast.hpp"
#include "server/handlers/share_gate.hpp"
#include "server/http/asio.hpp"
#include "server/http/headers.hpp"
#include "server/http/response.hpp"
#include "server/http/router.hpp"

// The live activity of one share as server-sent events.
namespace quillet::server::handlers {

namespace asio = boost::asio;

struct EventStreamOptions {
  // A quiet stream sends a comment this long after its last event or
  // keep-alive, so that proxies and clients see the connection alive.
  std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(15);
};

// The body: one "data: <event JSON>\n\n" message per event of `share_id`
// that the receiver brings, ":\n\n" after each quiet `keep_alive`. Events of
// other shares and events lost to lag are skipped without a word. It ends
// when the broadcast closes or when its pull is cancelled; dropping it (the
// client went away) releases the receiver.
http::StreamBody activity_stream(ActivityReceiver receiver, std::string share_id,
                                 std::chrono::steady_clock::duration keep_alive);

// GET /shares/:id/events: the share gate as a read, then the stream of the
// events recorded from now on.
asio::awaitable<http::Response> share_events(RouterState router, std::string share_id, http::Headers headers,
                                             EventStreamOptions options = {});

// Adds GET /shares/:id/events to `api` (paths relative to /api/v1).
void register_event_routes(http::RouterBuilder& api, const RouterState& router_state,
                           EventStreamOptions options = {});

}  // namespace quillet::server::handlers
