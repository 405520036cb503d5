#include "server/handlers/events.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "server/handlers/share_gate.hpp"
#include "server/handlers/texts.hpp"
#include "server/http/extract.hpp"
#include "server/records.hpp"

namespace quillet::server::handlers {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kKeepAlive = ":\n\n";

class ActivityStream final : public http::BodyStream {
 public:
  ActivityStream(ActivityReceiver receiver, EventStreamCaps::Slot slot, Clock::duration keep_alive)
      : receiver_(std::move(receiver)),
        slot_(std::move(slot)),
        keep_alive_(keep_alive),
        deadline_(Clock::now() + keep_alive) {}

  bool open_ended() const override { return true; }

  asio::awaitable<http::Pull> next() override {
    for (;;) {
      std::optional<RecvResult> received = receiver_.try_recv();
      if (!received) {
        auto waited = co_await wait_for_message();
        if (!waited) co_return std::nullopt;  // cancelled: the stream ends
        if (!*waited) {
          deadline_ = Clock::now() + keep_alive_;
          co_return std::string(kKeepAlive);
        }
        received = std::move(**waited);
      }
      if (!*received) {
        if (received->error().kind == RecvError::Kind::Lagged) continue;  // the lost events are not told
        co_return std::nullopt;                                           // closed or cancelled
      }
      deadline_ = Clock::now() + keep_alive_;
      co_return "data: " + to_json((*received)->event) + "\n\n";
    }
  }

 private:
  // The next message, or nullopt inside when the keep-alive is due first;
  // nullopt outside when the wait was cancelled from outside.
  asio::awaitable<std::optional<std::optional<RecvResult>>> wait_for_message() {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline_);
    try {
      auto outcome = co_await (receiver_.recv() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (auto* message = std::get_if<0>(&outcome)) {
        co_return std::optional<RecvResult>(std::move(*message));
      }
      const auto [error] = std::get<1>(outcome);
      if (error) co_return std::nullopt;
      co_return std::optional<RecvResult>();
    } catch (const std::exception&) {
      // A wait torn down by cancellation: the connection is ending.
      co_return std::nullopt;
    }
  }

  ActivityReceiver receiver_;
  EventStreamCaps::Slot slot_;
  const Clock::duration keep_alive_;
  Clock::time_point deadline_;
};

}  // namespace

http::StreamBody activity_stream(ActivityReceiver receiver, EventStreamCaps::Slot slot,
                                 Clock::duration keep_alive) {
  return std::make_unique<ActivityStream>(std::move(receiver), std::move(slot), keep_alive);
}

asio::awaitable<http::Response> share_events(HandlerContext context, http::Request request,
                                             http::RouteParams params) {
  auto share_id = http::path_segment(params, "id");
  if (!share_id) co_return share_id.error().response();
  std::optional<std::string> token = bearer_token(request.headers);
  auto share = authorize_share(context, token, *share_id, Access::Read);
  if (!share) co_return share.error().response();
  // Requests through the tunnel carry the relay's address at most; they
  // all count as one opener without a peer.
  std::optional<std::string> peer;
  if (context.exposure == Exposure::Lan && request.peer) peer = request.peer->address().to_string();
  auto slot = context.state->event_stream_caps().admit({std::move(token), std::move(peer)});
  if (!slot) co_return ApiError(429, kTooManyEventStreams).response();
  // Subscribed before the answer leaves, so nothing recorded from here on is missed.
  ActivityReceiver receiver = context.state->activity_broadcast().subscribe(share->id);
  http::Headers answer{{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}};
  co_return http::Response::stream(
      200, std::move(answer),
      activity_stream(std::move(receiver), std::move(*slot), context.event_keep_alive));
}

}  // namespace quillet::server::handlers
