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

#include "server/http/extract.hpp"
#include "server/records.hpp"

namespace quillet::server::handlers {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kKeepAlive = ":\n\n";

class ActivityStream final : public http::BodyStream {
 public:
  ActivityStream(ActivityReceiver receiver, std::string share_id, Clock::duration keep_alive)
      : receiver_(std::move(receiver)),
        share_id_(std::move(share_id)),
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
      if ((*received)->share_id != share_id_) continue;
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
  const std::string share_id_;
  const Clock::duration keep_alive_;
  Clock::time_point deadline_;
};

asio::awaitable<http::Response> events_route(RouterState router, EventStreamOptions options,
                                             http::Request request, http::RouteParams params) {
  auto share_id = http::path_segment(params, "id");
  if (!share_id) co_return share_id.error().response();
  co_return co_await share_events(std::move(router), std::move(*share_id), std::move(request.headers),
                                  options);
}

}  // namespace

http::StreamBody activity_stream(ActivityReceiver receiver, std::string share_id,
                                 Clock::duration keep_alive) {
  return std::make_unique<ActivityStream>(std::move(receiver), std::move(share_id), keep_alive);
}

asio::awaitable<http::Response> share_events(RouterState router, std::string share_id, http::Headers headers,
                                             EventStreamOptions options) {
  auto share = authorize_share(router, bearer_token(headers), share_id, false);
  if (!share) co_return share.error().response();
  // Subscribed before the answer leaves, so nothing recorded from here on is missed.
  ActivityReceiver receiver = router.state->activity_broadcast().subscribe();
  http::Headers answer{{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}};
  co_return http::Response::stream(
      200, std::move(answer), activity_stream(std::move(receiver), std::move(share_id), options.keep_alive));
}

void register_event_routes(http::RouterBuilder& api, const RouterState& router_state,
                           EventStreamOptions options) {
  api.get("/shares/:id/events", [router_state, options](http::Request request, http::RouteParams params) {
    return events_route(router_state, options, std::move(request), std::move(params));
  });
}

}  // namespace quillet::server::handlers
