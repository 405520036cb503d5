#pragma once

#include <chrono>
#include <string>

#include "server/activity_broadcast.hpp"
#include "server/event_stream_caps.hpp"
#include "server/handlers/handler_context.hpp"

// The live activity of one share as server-sent events.
namespace quillet::server::handlers {

// The body: one "data: <event JSON>\n\n" message per event that the
// receiver (of one share) brings, ":\n\n" after each quiet `keep_alive`.
// Events lost to lag are skipped without a word. It ends when the broadcast
// closes or when its pull is cancelled; dropping it (the client went away)
// releases the receiver and the stream's slot.
http::StreamBody activity_stream(ActivityReceiver receiver, EventStreamCaps::Slot slot,
                                 std::chrono::steady_clock::duration keep_alive);

// GET /shares/:id/events: the share gate as a read, a slot within the
// event-stream caps (429 past them), then the stream of the share's events
// recorded from now on, with the context's keep-alive interval.
asio::awaitable<http::Response> share_events(HandlerContext context, http::Request request,
                                             http::RouteParams params);

}  // namespace quillet::server::handlers
