/*
 * Drives the activity event stream from the request to its end. A request goes through the router,
 * a granted one answers with a StreamBody, and pulling that body gives one piece at a time: an
 * event message, a keep-alive, or nothing once the stream has ended. StreamClient runs these
 * coroutines to completion on the calling thread, so a test can record on the ServerState and then
 * pull in plain order. A stream must be open before an event is recorded, as it does not replay
 * earlier ones. The broadcast's receiver count tells whether a stream was really made or let go.
 */
#include "server/handlers/events.hpp"
#include "server/handlers/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.hpp"
#include "tests/support/file_contents.hpp"
#include "tests/support/lan_server.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/test_host.hpp"

namespace quillet::server::handlers {
namespace {
namespace QUILLET_SOURCE_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_support;
using Clock = std::chrono::steady_clock;

// In the event-stream format a line that starts with a colon is a comment, so clients skip this
// piece.
constexpr std::string_view kKeepAlive = ":\n\n";

// The API with a keep-alive interval of the test's choosing.
http::Router event_router(std::shared_ptr<ServerState> state, Clock::duration keep_alive,
                          Exposure exposure = Exposure::Lan) {
  // The context takes over the handle, so the router keeps the state alive for as long as it
  // exists.
  return build_router(HandlerContext{std::move(state), exposure, keep_alive});
}

// The local share is refused through the tunnel and the remote one is open both ways, so tests
// that use the tunnel ask for Music.
const std::string kMoviesEvents = share_path(kLocalShare, "/events");
const std::string kMusicEvents = share_path(kRemoteShare, "/events");

// Opens streams and pulls their pieces on an io_context of its own.
class StreamClient {
 public:
  explicit StreamClient(http::Router router) : router_(std::move(router)) {}

  http::Response open(std::string target, http::Headers headers = {}, std::string method = "GET",
                      std::optional<asio::ip::tcp::endpoint> peer = std::nullopt) {
    http::Request request =
        test_support::make_request(std::move(method), std::move(target), std::move(headers));
    // A request without a peer counts towards the cap shared by the tunnel's requests, not towards
    // that of an address.
    request.peer = std::move(peer);
    // Not to be called after drop_router: router_ is empty then and must not be dereferenced.
    return run(router_->handle(std::move(request)));
  }
  // Lets go of the router, and with it of its reference to the state.
  void drop_router() { router_.reset(); }
  // A refused request has a string body, on which std::get throws, so check the status before
  // pulling.
  http::Pull pull(http::Response& response) { return run(std::get<http::StreamBody>(response.body)->next()); }
  // The next piece that is not a keep-alive.
  std::string next_event(http::Response& response) {
    for (;;) {
      // On a quiet stream this keeps waiting through keep-alives without end; record the event
      // first.
      auto piece = pull(response);
      // A pull has two layers, and a failed outer one and an empty inner one both count as the end
      // here.
      if (!piece || !*piece) return "<ended>";
      if (**piece != kKeepAlive) return **piece;
    }
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    // A context that has run out of work stays stopped. Without the restart, the second run would
    // return at once, the task would not progress and done.get() would block for good.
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

// Built from the recorded event and not written out, because its "at" value is not known
// beforehand. The blank line ends the message.
std::string message_of(const ActivityEvent& event) { return "data: " + to_json(event) + "\n\n"; }

// The newest event of the log.
ActivityEvent newest(ServerState& state) { return state.recent_activity().front(); }

TEST(EventStream, CarriesTheEventsOfItsOwnShareFromTheMomentItOpened) {
  TestHost host({.pairing_required = false});
  StreamClient client(event_router(host.state_handle(), 10s));
  // Recorded before the streams open, so the first message of Movies must not be this one.
  host.state().record_activity("upload", "Early", std::string(kLocalShare), "before.txt");

  http::Response movies = client.open(kMoviesEvents);
  http::Response music = client.open(kMusicEvents);
  ASSERT_EQ(movies.status, 200);
  EXPECT_EQ(*movies.headers.find("content-type"), "text/event-stream");
  EXPECT_EQ(*movies.headers.find("cache-control"), "no-cache");
  EXPECT_FALSE(movies.headers.contains("content-length"));

  host.state().record_activity("download", "Phone", std::string(kLocalShare), "a \"quoted\"\nname.txt");
  // Taken right after its own record call, since the next event would replace it at the front of
  // the log.
  const ActivityEvent first = newest(host.state());
  host.state().record_activity("upload", "Tablet", std::string(kRemoteShare), "song.mp3");
  const ActivityEvent other = newest(host.state());
  host.state().record_activity("delete", "Owner", std::string(kLocalShare), "gone.txt");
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
  // The first newline must be the first of the closing two, at size - 2. An unescaped one from the
  // file name would be found earlier and would split the message.
  EXPECT_EQ(line.find('\n'), line.size() - 2);
  EXPECT_EQ(client.next_event(movies), message_of(second));
  EXPECT_EQ(client.next_event(music), message_of(other));
}

// A stream that is not read falls behind; it then gives the newest 64 and
// says nothing of the rest.
TEST(EventStream, AStreamThatFellBehindGivesTheNewest64) {
  TestHost host({.pairing_required = false});
  StreamClient client(event_router(host.state_handle(), 50ms));
  http::Response stream = client.open(kMoviesEvents);
  for (int i = 0; i < 100; ++i)
    host.state().record_activity("upload", "Phone", std::string(kLocalShare), std::to_string(i));
  const auto log = host.state().recent_activity();  // newest first
  // Of events 0 to 99 the oldest 36 are lost, so the stream starts at 36. The log runs the other
  // way: event 36 is log[63] and event 99 is log[0].
  for (int i = 36; i < 100; ++i) {
    ASSERT_EQ(client.next_event(stream), message_of(log[static_cast<std::size_t>(99 - i)])) << i;
  }
  // Nothing more but the keep-alive.
  EXPECT_EQ(client.pull(stream), http::Pull(std::string(kKeepAlive)));
}

TEST(EventStream, AQuietStreamSendsKeepAlivesButNeverSoonAfterAnEvent) {
  TestHost host({.pairing_required = false});
  constexpr auto kInterval = 200ms;
  StreamClient client(event_router(host.state_handle(), kInterval));
  // Read before the stream opens, so that the time measured covers the whole first interval.
  const auto opened = Clock::now();
  http::Response stream = client.open(kMoviesEvents);
  EXPECT_EQ(client.pull(stream), http::Pull(std::string(kKeepAlive)));
  EXPECT_GE(Clock::now() - opened, kInterval);
  EXPECT_EQ(client.pull(stream), http::Pull(std::string(kKeepAlive)));

  host.state().record_activity("download", "Phone", std::string(kLocalShare), "x");
  // Read before the pull that delivers the event. If the interval starts anew at delivery, the
  // next keep-alive comes 200 ms or more after this; a timer left over from the last keep-alive
  // could fire sooner and fail the check.
  const auto event = Clock::now();
  EXPECT_EQ(client.pull(stream), http::Pull(message_of(newest(host.state()))));
  EXPECT_EQ(client.pull(stream), http::Pull(std::string(kKeepAlive)));
  EXPECT_GE(Clock::now() - event, kInterval);
}

TEST(EventStream, TheGateRefusesBeforeAnyReceiverExists) {
  TestHost host;
  const std::string movies_token = host.pair(kLocalShare, "Phone");
  const std::string music_token = host.pair(kRemoteShare, "Tablet");
  StreamClient lan(event_router(host.state_handle(), 10s));
  StreamClient tunnel(event_router(host.state_handle(), 10s, Exposure::Tunnel));
  struct Case {
    StreamClient& client;
    std::string target;
    http::Headers headers;
    std::uint16_t status;
    std::string body;
  };
  // Through the tunnel the local share gets the same 404 as a share that does not exist, even with
  // its own token, so the answer does not reveal it.
  const std::vector<Case> cases{
      {lan, kMoviesEvents, {}, 401, R"({"error":"missing bearer token"})"},
      {lan, kMoviesEvents, bearer(music_token), 401, R"({"error":"not paired with this share"})"},
      {lan, share_path("no-such-share", "/events"), bearer(music_token), 404,
       R"({"error":"share not found"})"},
      {tunnel, kMoviesEvents, bearer(movies_token), 404, R"({"error":"share not found"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    http::Response response = c.client.open(c.target, c.headers);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(std::get<std::string>(response.body), c.body);
    EXPECT_EQ(host.state().activity_broadcast().receiver_count(), 0u);
  }
  {
    // The block ends the stream's life, and its receiver's with it; the count of zero expected
    // after the HEAD depends on that.
    http::Response through_tunnel = tunnel.open(kMusicEvents, bearer(music_token));
    EXPECT_EQ(through_tunnel.status, 200);
    EXPECT_EQ(host.state().activity_broadcast().receiver_count(), 1u);
  }
  // A HEAD answers the headers and keeps no receiver.
  http::Response head = lan.open(kMoviesEvents, bearer(movies_token), "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(*head.headers.find("content-type"), "text/event-stream");
  // The HEAD's response is still alive here, so a receiver held by it would be counted.
  EXPECT_EQ(host.state().activity_broadcast().receiver_count(), 0u);
}

// Streams are capped per token, per peer and, for requests without a peer
// (the tunnel's), together; past a cap the answer is a 429 and no receiver
// is made; a closed stream makes room again.
TEST(EventStream, OpenStreamsAreCappedPerTokenPerPeerAndThroughTheTunnel) {
  constexpr auto kLimits = ServerState::kEventStreamLimits;
  const std::string refused = R"({"error":"too many open event streams"})";
  struct Case {
    std::string name;
    bool pairing_required;
    Exposure exposure;
    std::size_t cap;
    std::string peer;   // of the full opener, on the LAN
    std::string other;  // another peer, still admitted
  };
  const std::vector<Case> cases{
      {"per token", true, Exposure::Lan, kLimits.per_token, "10.0.0.1", "10.0.0.1"},
      {"per peer", false, Exposure::Lan, kLimits.per_peer, "10.0.0.1", "10.0.0.2"},
      {"through the tunnel", false, Exposure::Tunnel, kLimits.without_peer, "", "10.0.0.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHost host({.pairing_required = c.pairing_required});
    const std::string token = host.pair(kRemoteShare, "Phone");
    const http::Headers headers = c.pairing_required ? bearer(token) : http::Headers{};
    StreamClient client(event_router(host.state_handle(), 10s, c.exposure));
    StreamClient lan(event_router(host.state_handle(), 10s));
    const auto peer = c.peer.empty() ? std::nullopt : peer_at(c.peer);

    // Keeping the responses keeps the streams open; destroying one gives its place back.
    std::vector<http::Response> open;
    for (std::size_t i = 0; i < c.cap; ++i) {
      open.push_back(client.open(kMusicEvents, headers, "GET", peer));
      ASSERT_EQ(open.back().status, 200) << i;
    }
    http::Response over = client.open(kMusicEvents, headers, "GET", peer);
    EXPECT_EQ(over.status, 429);
    EXPECT_EQ(std::get<std::string>(over.body), refused);
    EXPECT_EQ(host.state().activity_broadcast().receiver_count(), c.cap);

    // Another opener is not held back by this one's count.
    const http::Headers other_headers =
        c.pairing_required ? bearer(host.pair(kRemoteShare, "Tablet")) : headers;
    // This response is a temporary, so its stream closes again at the end of the statement.
    EXPECT_EQ(lan.open(kMusicEvents, other_headers, "GET", peer_at(c.other)).status, 200);

    open.pop_back();
    EXPECT_EQ(client.open(kMusicEvents, headers, "GET", peer).status, 200);
  }
}

// Each share's streams hold receivers of that share alone: an event of one
// share reaches none of another's, however busy it is.
TEST(EventStream, ABusyShareNeitherWakesNorOverrunsAnotherSharesStream) {
  TestHost host({.pairing_required = false});
  StreamClient client(event_router(host.state_handle(), 50ms));
  http::Response music = client.open(kMusicEvents);
  // 100 events are more than the 64 a stream holds, so a queue shared between the shares would be
  // overrun.
  for (int i = 0; i < 100; ++i) {
    host.state().record_activity("download", "Phone", std::string(kLocalShare), std::to_string(i));
  }
  host.state().record_activity("upload", "Tablet", std::string(kRemoteShare), "song.mp3");
  // A plain pull and not next_event, so that a keep-alive or a foreign event ahead of the song
  // fails the test.
  EXPECT_EQ(client.pull(music), http::Pull(message_of(newest(host.state()))));
  EXPECT_EQ(client.pull(music), http::Pull(std::string(kKeepAlive)));
}

// The host going away ends every stream, also one waiting for its next
// event: the stream holds the broadcast, never the state.
TEST(EventStream, EndsWhenTheServerStateIsReleased) {
  TempDir movies;
  auto state = ServerState::create(
      ServerInfo{"host", "00000000-0000-4000-8000-000000000000", "0.1.0", std::string(kPin), false},
      {Share{std::string(kLocalShare), "Movies", "movies", movies.path(), std::nullopt, core::ShareMode::Local,
             false}});
  StreamClient client(event_router(state, 10s));
  http::Response stream = client.open(kMoviesEvents);
  // The router holds the state too. It has to go first, or the reset in the thread would not be
  // the last release and the stream would stay open.
  client.drop_router();
  const std::weak_ptr<ServerState> watch = state;

  // The delay lets the pull below start waiting first, so the release has to wake it.
  std::thread release([&state] {
    std::this_thread::sleep_for(100ms);
    state.reset();
  });
  const http::Pull end = client.pull(stream);
  release.join();
  // Had the stream held a strong reference, the state would still be alive here, since the
  // response is.
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(end, http::Pull(std::nullopt));
}

// A pull that the connection cancels (it is closing) ends the stream.
TEST(EventStream, EndsWhenItsPullIsCancelled) {
  TestHost host({.pairing_required = false});
  StreamClient client(event_router(host.state_handle(), 10s));
  http::Response stream = client.open(kMoviesEvents);
  asio::cancellation_signal cancel;
  // Spawned by hand because run() offers no way to bind a cancellation slot.
  auto done = asio::co_spawn(client.io(), std::get<http::StreamBody>(stream.body)->next(),
                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    // A cancellation signal is not thread-safe, so it is emitted on the thread that runs the
    // context.
    asio::post(client.io(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  });
  // Opening the stream ran this context dry and left it stopped.
  client.io().restart();
  client.io().run();
  canceller.join();
  EXPECT_EQ(done.get(), http::Pull(std::nullopt));
  // The receiver belongs to the body, which would otherwise last until the test ends.
  stream.body = std::monostate{};
  EXPECT_EQ(host.state().activity_broadcast().receiver_count(), 0u);
}

// Over a real connection, with curl as the client: keep-alives while quiet,
// the event when it comes, and the receiver gone soon after curl is.
TEST(EventStream, OverARealSocketTheReceiverGoesWithTheClient) {
  TestHost host({.pairing_required = false});
  LanServer server(event_router(host.state_handle(), 50ms));
  ASSERT_TRUE(server.wait_until_listening());
  // -N turns off curl's output buffering, so pieces can be read as they come; --noproxy "*" keeps
  // a proxy set in the environment out of the way.
  auto curl = ChildProcess::spawn({"curl", "-sS", "-N", "--noproxy", "*", server.url(kMoviesEvents)});
  ASSERT_TRUE(curl) << curl.error();
  // The first keep-alive proves that the stream is open. An event recorded before that could be
  // missed.
  ASSERT_TRUE(curl->read_until(kKeepAlive)) << curl->unread();
  host.state().record_activity("download", "Phone", std::string(kLocalShare), "live.txt");
  ASSERT_TRUE(curl->read_until(message_of(newest(host.state())))) << curl->unread();
  EXPECT_EQ(host.state().activity_broadcast().receiver_count(), 1u);

  curl->signal(SIGTERM);
  EXPECT_TRUE(curl->wait(kWaitLimit));
  // The server notices the closed connection in its own time, so the count is polled.
  EXPECT_TRUE(eventually([&] { return host.state().activity_broadcast().receiver_count() == 0; }))
      << "the receiver outlives its client";
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server::handlers
