#include "server/handlers/events.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/handlers/tests/file_routes_support.hpp"

namespace quillet::server::handlers {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kKeepAlive = ":\n\n";

// Only the event route, with a keep-alive interval of the test's choosing.
http::Router event_router(std::shared_ptr<ServerState> state, Clock::duration keep_alive,
                          Exposure exposure = Exposure::Lan) {
  http::RouterBuilder api;
  register_event_routes(api, RouterState{std::move(state), exposure}, EventStreamOptions{keep_alive});
  http::RouterBuilder outer;
  outer.nest("/api/v1", api);
  return outer.build();
}

const std::string kMoviesEvents = share_target(kMoviesId, "/events");
const std::string kMusicEvents = share_target(kMusicId, "/events");

// Opens streams and pulls their pieces on an io_context of its own.
class StreamClient {
 public:
  explicit StreamClient(http::Router router) : router_(std::move(router)) {}

  http::Response open(std::string target, http::Headers headers = {}, std::string method = "GET") {
    return run(router_->handle(
        http::testing::make_request(std::move(method), std::move(target), std::move(headers))));
  }
  // Lets go of the router, and with it of its reference to the state.
  void drop_router() { router_.reset(); }
  http::Pull pull(http::Response& response) { return run(std::get<http::StreamBody>(response.body)->next()); }
  // The next piece that is not a keep-alive.
  std::string next_event(http::Response& response) {
    for (;;) {
      auto piece = pull(response);
      if (!piece || !*piece) return "<ended>";
      if (**piece != kKeepAlive) return **piece;
    }
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    io_.restart();
    auto done = asio::co_spawn(io_, std::move(task), asio::use_future);
    io_.run();
    return done.get();
  }
  asio::io_context& io() { return io_; }

 private:
  std::optional<http::Router> router_;
  asio::io_context io_;
};

std::string message_of(const ActivityEvent& event) { return "data: " + to_json(event) + "\n\n"; }

// The newest event of the log.
ActivityEvent newest(ServerState& state) { return state.recent_activity().front(); }

TEST(EventStream, CarriesTheEventsOfItsOwnShareFromTheMomentItOpened) {
  FileHost host(false);
  StreamClient client(event_router(host.state_handle(), 10s));
  host.state().record_activity("upload", "Early", std::string(kMoviesId), "before.txt");

  http::Response movies = client.open(kMoviesEvents);
  http::Response music = client.open(kMusicEvents);
  ASSERT_EQ(movies.status, 200);
  EXPECT_EQ(*movies.headers.find("content-type"), "text/event-stream");
  EXPECT_EQ(*movies.headers.find("cache-control"), "no-cache");
  EXPECT_FALSE(movies.headers.contains("content-length"));

  host.state().record_activity("download", "Phone", std::string(kMoviesId), "a \"quoted\"\nname.txt");
  const ActivityEvent first = newest(host.state());
  host.state().record_activity("upload", "Tablet", std::string(kMusicId), "song.mp3");
  const ActivityEvent other = newest(host.state());
  host.state().record_activity("delete", "Owner", std::string(kMoviesId), "gone.txt");
  const ActivityEvent second = newest(host.state());

  const std::string line = client.next_event(movies);
  EXPECT_EQ(line, message_of(first));
  // One data line, the keys in the event's own order, control characters escaped.
  EXPECT_TRUE(line.starts_with(R"(data: {"at":")")) << line;
  EXPECT_NE(
      line.find(
          R"(","kind":"download","device":"Phone","share":"Movies","detail":"a \"quoted\"\nname.txt"})"),
      std::string::npos)
      << line;
  EXPECT_EQ(line.find('\n'), line.size() - 2);
  EXPECT_EQ(client.next_event(movies), message_of(second));
  EXPECT_EQ(client.next_event(music), message_of(other));
}

// A stream that is not read falls behind; it then gives the newest 64 and
// says nothing of the rest.
TEST(EventStream, AStreamThatFellBehindGivesTheNewest64) {
  FileHost host(false);
  StreamClient client(event_router(host.state_handle(), 50ms));
  http::Response stream = client.open(kMoviesEvents);
  for (int i = 0; i < 100; ++i)
    host.state().record_activity("upload", "Phone", std::string(kMoviesId), std::to_string(i));
  const auto log = host.state().recent_activity();  // newest first
  for (int i = 36; i < 100; ++i) {
    ASSERT_EQ(client.next_event(stream), message_of(log[static_cast<std::size_t>(99 - i)])) << i;
  }
  // Nothing more but the keep-alive.
  EXPECT_EQ(client.pull(stream), http::Pull(std::string(kKeepAlive)));
}

TEST(EventStream, AQuietStreamSendsKeepAlivesButNeverSoonAfterAnEvent) {
  FileHost host(false);
  constexpr auto kInterval = 200ms;
  StreamClient client(event_router(host.state_handle(), kInterval));
  const auto opened = Clock::now();
  http::Response stream = client.open(kMoviesEvents);
  EXPECT_EQ(client.pull(stream), http::Pull(std::string(kKeepAlive)));
  EXPECT_GE(Clock::now() - opened, kInterval);
  EXPECT_EQ(client.pull(stream), http::Pull(std::string(kKeepAlive)));

  host.state().record_activity("download", "Phone", std::string(kMoviesId), "x");
  const auto event = Clock::now();
  EXPECT_EQ(client.pull(stream), http::Pull(message_of(newest(host.state()))));
  EXPECT_EQ(client.pull(stream), http::Pull(std::string(kKeepAlive)));
  EXPECT_GE(Clock::now() - event, kInterval);
}

TEST(EventStream, TheGateRefusesBeforeAnyReceiverExists) {
  FileHost host(true);
  const std::string movies_token = host.pair(kMoviesId, "Phone");
  const std::string music_token = host.pair(kMusicId, "Tablet");
  StreamClient lan(event_router(host.state_handle(), 10s));
  StreamClient tunnel(event_router(host.state_handle(), 10s, Exposure::Tunnel));
  struct Case {
    StreamClient& client;
    std::string target;
    http::Headers headers;
    std::uint16_t status;
    std::string body;
  };
  const std::vector<Case> cases{
      {lan, kMoviesEvents, {}, 401, R"({"error":"missing bearer token"})"},
      {lan, kMoviesEvents, FileHost::bearer(music_token), 401, R"({"error":"not paired with this share"})"},
      {lan, share_target("no-such-share", "/events"), FileHost::bearer(music_token), 404,
       R"({"error":"share not found"})"},
      {tunnel, kMoviesEvents, FileHost::bearer(movies_token), 404, R"({"error":"share not found"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    http::Response response = c.client.open(c.target, c.headers);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(std::get<std::string>(response.body), c.body);
    EXPECT_EQ(host.state().activity_broadcast().receiver_count(), 0u);
  }
  {
    http::Response through_tunnel = tunnel.open(kMusicEvents, FileHost::bearer(music_token));
    EXPECT_EQ(through_tunnel.status, 200);
    EXPECT_EQ(host.state().activity_broadcast().receiver_count(), 1u);
  }
  // A HEAD answers the headers and keeps no receiver.
  http::Response head = lan.open(kMoviesEvents, FileHost::bearer(movies_token), "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(*head.headers.find("content-type"), "text/event-stream");
  EXPECT_EQ(host.state().activity_broadcast().receiver_count(), 0u);
}

// The host going away ends every stream, also one waiting for its next
// event: the stream holds the broadcast, never the state.
TEST(EventStream, EndsWhenTheServerStateIsReleased) {
  TempTree movies;
  auto state = ServerState::create(
      ServerInfo{"host", "00000000-0000-4000-8000-000000000000", "0.1.0", std::string(kPin), false},
      {Share{std::string(kMoviesId), "Movies", "movies", movies.root(), std::nullopt, core::ShareMode::Local,
             false}});
  StreamClient client(event_router(state, 10s));
  http::Response stream = client.open(kMoviesEvents);
  client.drop_router();
  const std::weak_ptr<ServerState> watch = state;

  std::thread release([&state] {
    std::this_thread::sleep_for(100ms);
    state.reset();
  });
  const http::Pull end = client.pull(stream);
  release.join();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(end, http::Pull(std::nullopt));
}

// A pull that the connection cancels (it is closing) ends the stream.
TEST(EventStream, EndsWhenItsPullIsCancelled) {
  FileHost host(false);
  StreamClient client(event_router(host.state_handle(), 10s));
  http::Response stream = client.open(kMoviesEvents);
  asio::cancellation_signal cancel;
  auto done = asio::co_spawn(client.io(), std::get<http::StreamBody>(stream.body)->next(),
                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    asio::post(client.io(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  });
  client.io().restart();
  client.io().run();
  canceller.join();
  EXPECT_EQ(done.get(), http::Pull(std::nullopt));
  stream.body = std::monostate{};
  EXPECT_EQ(host.state().activity_broadcast().receiver_count(), 0u);
}

// Over a real connection, with curl as the client: keep-alives while quiet,
// the event when it comes, and the receiver gone soon after curl is.
TEST(EventStream, OverARealSocketTheReceiverGoesWithTheClient) {
  FileHost host(false);
  LanServer server(event_router(host.state_handle(), 50ms));
  ChildProcess curl({"curl", "-sS", "-N", server.url(kMoviesEvents)});
  ASSERT_TRUE(curl.read_until(kKeepAlive)) << curl.output();
  host.state().record_activity("download", "Phone", std::string(kMoviesId), "live.txt");
  ASSERT_TRUE(curl.read_until(message_of(newest(host.state())))) << curl.output();
  EXPECT_EQ(host.state().activity_broadcast().receiver_count(), 1u);

  curl.terminate();
  curl.wait();
  const auto until = Clock::now() + 5s;
  while (host.state().activity_broadcast().receiver_count() != 0 && Clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(host.state().activity_broadcast().receiver_count(), 0u);
}

}  // namespace
}  // namespace quillet::server::handlers
