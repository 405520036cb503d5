// The tunnel's frames, replayed as scripts by the independent Node relay
// against a router of scripted answers: how requests are gathered, built
// and answered, and the bounds of the queue and the open requests.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "server/http/router.hpp"
#include "server/relay/texts.hpp"
#include "server/relay/tunnel.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/patient_options.hpp"
#include "tests/support/relay_peer.hpp"
#include "tests/support/relay_runtime.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::server::relay {
namespace {
namespace QUILLET_SOURCE_ID {

using test_support::patient_tunnel_options;
using test_support::RelayPeer;
using test_support::RelayRuntime;
using test_support::wait_frame;
using test_support::watch_queue;
using test_support::frames_seen;

using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr std::uint8_t kHead = 0x10, kBody = 0x11, kEnd = 0x12, kAbort = 0x2F;
constexpr std::uint8_t kRespHead = 0x20, kRespBody = 0x21, kRespEnd = 0x22;

std::string head_json(const std::string& method, const std::string& path,
                      const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  nlohmann::json pairs = nlohmann::json::array();
  for (const auto& [name, value] : headers) pairs.push_back({name, value});
  return nlohmann::json{{"method", method}, {"path", path}, {"headers", pairs}}.dump();
}

// A stream of the given pieces, then `end` (the end, or an error).
http::StreamBody pieces(std::vector<std::string> parts, std::optional<std::string> error = std::nullopt) {
  auto next = std::make_shared<std::size_t>(0);
  return http::make_stream([parts = std::move(parts), error, next]() -> asio::awaitable<http::Pull> {
    if (*next < parts.size()) co_return parts[(*next)++];
    if (error) co_return std::unexpected(*error);
    co_return std::nullopt;
  });
}

// Sizes around each WebSocket length form (7, 16 and 64 bits) and a file
// piece's; the empty piece is no frame.
constexpr std::size_t kMixedPieces[] = {1, 125, 126, 4096, 0, 65535, 65536, 200'000, 3, 4096, 4095};

std::vector<std::string> mixed_pieces(int seed) {
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < std::size(kMixedPieces); ++i) {
    std::string part(kMixedPieces[i], '\0');
    for (std::size_t at = 0; at < part.size(); ++at) part[at] = static_cast<char>((at * 13 + i * 7 + seed * 31) % 256);
    parts.push_back(std::move(part));
  }
  return parts;
}

// Answers that show what reached the router, and bodies of every shape.
http::Router scripted_router() {
  auto echo = [](http::Request request, http::RouteParams) -> asio::awaitable<http::Response> {
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& header : request.headers) headers.push_back({header.name, header.value});
    nlohmann::json answer{{"method", request.method},
                          {"target", request.target},
                          {"headers", headers},
                          {"body", request.body.size() <= 64 ? request.body : std::string("(long)")},
                          {"body_size", request.body.size()},
                          {"over_limit", request.body_state == http::BodyState::OverLimit},
                          {"peer", request.peer.has_value()}};
    co_return http::Response::with_body(200, "application/json", answer.dump());
  };
  http::RouterBuilder builder;
  for (const char* method : {"GET", "POST", "get", "PURGE"}) builder.route(method, "/echo", echo);
  builder.get("/empty", [](http::Request, http::RouteParams) -> asio::awaitable<http::Response> {
    co_return http::Response::empty(204);
  });
  builder.get("/pieces", [](http::Request, http::RouteParams) -> asio::awaitable<http::Response> {
    co_return http::Response::stream(200, {}, pieces({std::string(4096, 'a'), "", std::string(10, 'b')}));
  });
  // The pieces of kMixedPieces, each filled after the request's x-seed:
  // body frames of every WebSocket length form, from many responses at once.
  builder.get("/mixed", [](http::Request request, http::RouteParams) -> asio::awaitable<http::Response> {
    const std::string* seed = request.headers.find("x-seed");
    co_return http::Response::stream(200, {}, pieces(mixed_pieces(seed ? std::stoi(*seed) : 0)));
  });
  builder.get("/two-values", [](http::Request, http::RouteParams) -> asio::awaitable<http::Response> {
    http::Response response = http::Response::empty(200);
    response.headers = {{"x-a", "1"}, {"x-b", "2"}, {"x-a", "3"}};
    co_return response;
  });
  builder.get("/fails", [](http::Request, http::RouteParams) -> asio::awaitable<http::Response> {
    co_return http::Response::stream(200, {}, pieces({"abc"}, "disk gone"));
  });
  builder.get("/slow", [](http::Request, http::RouteParams) -> asio::awaitable<http::Response> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
    co_await timer.async_wait(asio::use_awaitable);
    co_return http::Response::with_body(200, "text/plain", "done");
  });
  // Read as they arrive: /stream/first answers with the first piece of its
  // body, /stream/all reads it all after a pause (an upload waiting for its
  // disk) and answers with its size, or with the error that cut it.
  builder.route(
      "POST", "/stream/first",
      [](http::Request request, http::RouteParams) -> asio::awaitable<http::Response> {
        auto body = http::take_body(request);
        std::string piece(1024, '\0');
        auto got = co_await body->read(piece);
        co_return http::Response::with_body(200, "text/plain", got ? piece.substr(0, *got) : "cut:" + got.error());
      },
      {}, http::BodyUse::Streamed);
  builder.route(
      "POST", "/stream/all",
      [](http::Request request, http::RouteParams) -> asio::awaitable<http::Response> {
        auto body = http::take_body(request);
        asio::steady_timer pause(co_await asio::this_coro::executor, 500ms);
        co_await pause.async_wait(asio::use_awaitable);
        std::string piece(64 * 1024, '\0');
        std::size_t total = 0;
        for (;;) {
          auto got = co_await body->read(piece);
          if (!got) co_return http::Response::with_body(400, "text/plain", "cut:" + got.error());
          if (*got == 0) break;
          total += *got;
        }
        co_return http::Response::with_body(200, "text/plain", std::to_string(total));
      },
      {}, http::BodyUse::Streamed);
  builder.get("/big", [](http::Request, http::RouteParams) -> asio::awaitable<http::Response> {
    auto sent = std::make_shared<int>(0);
    co_return http::Response::stream(200, {}, http::make_stream([sent]() -> asio::awaitable<http::Pull> {
                                       if (*sent == 4000) co_return std::nullopt;
                                       ++*sent;
                                       co_return std::string(4096, 'z');
                                     }));
  });
  return builder.build();
}

struct Seen {
  std::uint8_t kind;
  std::string payload;
};

class TunnelScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = RelayPeer::start(std::nullopt, dir_.path() / "peer.log");
    ASSERT_TRUE(started) << started.error();
    peer_.emplace(std::move(*started));
    open_tunnel();
  }

  // The tasks run until the tunnel is aborted; the runtime is joined only after.
  void TearDown() override { close_tunnel(); }

  void close_tunnel() {
    if (tunnel_) tunnel_->abort();
    tunnel_.reset();
  }

  // Its keep-alive and body bound longer than the test, unless `options`
  // (made from patient_tunnel_options()) sets one short.
  void open_tunnel(TunnelOptions options = patient_tunnel_options()) {
    auto registered = runtime_.connect(peer_->ws_url());
    ASSERT_TRUE(registered) << registered.error().text;
    tunnel_.emplace(
        Tunnel::start(std::move(registered->socket), scripted_router(), runtime_.io().get_executor(), options));
    ASSERT_TRUE(wait_frame(*peer_, 0x01));  // REGISTER, out of the way
  }

  void send(std::uint8_t kind, std::uint32_t id, std::string_view payload = {}) {
    ASSERT_TRUE(peer_->send_frame(kind, id, payload));
  }

  // Every frame of the response to `id`, up to its END or ABORT.
  std::vector<Seen> response(std::uint32_t id) {
    std::vector<Seen> frames;
    for (;;) {
      auto next = peer_->wait_for(
          [&](const RelayPeer::Event& event) {
            return event.value("event", "") == "frame" && event.value("id", std::uint64_t{0}) == id;
          },
          RelayPeer::kWait);
      if (!next) {
        ADD_FAILURE() << "no end of the response to " << id;
        return frames;
      }
      const std::uint8_t kind = next->value("kind", std::uint8_t{0});
      frames.push_back({kind, RelayPeer::payload(*next)});
      if (kind == kRespEnd || kind == kAbort) return frames;
    }
  }

  // The echo answer of a response (its one body frame as JSON).
  nlohmann::json echoed(std::uint32_t id) {
    const auto frames = response(id);
    EXPECT_EQ(frames.size(), 3u);
    if (frames.size() != 3) return {};
    EXPECT_EQ(frames[0].kind, kRespHead);
    EXPECT_EQ(frames[1].kind, kRespBody);
    return nlohmann::json::parse(frames[1].payload);
  }

  // No frame for `id` arrives within `settle`.
  void expect_silence(std::uint32_t id, std::chrono::milliseconds settle = 300ms) {
    for (const auto& frame : frames_seen(*peer_, settle)) {
      EXPECT_NE(frame.id, id) << "frame of kind " << int(frame.kind);
    }
  }

  test_support::TempDir dir_;
  std::optional<RelayPeer> peer_;
  RelayRuntime runtime_{3};
  std::optional<Tunnel> tunnel_;
};

TEST_F(TunnelScripts, GathersTheBodyInOrderAndServesAtTheEnd) {
  send(kHead, 1, head_json("POST", "/echo", {{"Content-Type", "text/plain"}}));
  send(kBody, 1, "abc");
  send(kBody, 1, "de");
  send(kEnd, 1);
  const auto answer = echoed(1);
  EXPECT_EQ(answer["method"], "POST");
  EXPECT_EQ(answer["body"], "abcde");
  EXPECT_EQ(answer["peer"], false);
  EXPECT_EQ(answer["headers"], nlohmann::json::parse(R"([["content-type","text/plain"]])"));

  send(kHead, 2, head_json("GET", "/echo?q=1"));
  send(kEnd, 2);
  const auto empty = echoed(2);
  EXPECT_EQ(empty["body_size"], 0);
  EXPECT_EQ(empty["target"], "/echo?q=1");
}

TEST_F(TunnelScripts, ALaterHeadReplacesAPendingRequest) {
  send(kHead, 5, head_json("POST", "/echo?first"));
  send(kBody, 5, "lost");
  send(kHead, 5, head_json("POST", "/echo?second"));
  send(kEnd, 5);
  const auto answer = echoed(5);
  EXPECT_EQ(answer["target"], "/echo?second");
  EXPECT_EQ(answer["body"], "");
  expect_silence(5);  // one response only
}

TEST_F(TunnelScripts, AbortDropsAPendingRequestOnly) {
  send(kHead, 7, head_json("GET", "/echo"));
  send(kAbort, 7);
  send(kEnd, 7);  // unknown by now
  expect_silence(7);

  send(kHead, 8, head_json("GET", "/slow"));
  send(kEnd, 8);
  send(kAbort, 8);  // already being served
  const auto frames = response(8);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].payload, "done");
}

TEST_F(TunnelScripts, InvalidHeadsAreIgnoredAndUnbuildableRequestsAborted) {
  const char* ignored[] = {R"({"method":"GET","path":"/echo"})", R"({"method":"GET","path":"/echo","headers":null})",
                           R"({"method":"GET","path":"/echo","headers":[["a","b","c"]]})", "not json"};
  for (const char* head : ignored) {
    send(kHead, 11, head);
    send(kBody, 11, "x");
    send(kEnd, 11);
  }
  expect_silence(11);

  send(kHead, 12, head_json("GET", "/echo", {{"x-bad", "a\nb"}}));
  send(kEnd, 12);
  const auto aborted = response(12);
  ASSERT_EQ(aborted.size(), 1u);
  EXPECT_EQ(aborted[0].kind, kAbort);
  EXPECT_EQ(aborted[0].payload, "");

  send(kHead, 13, head_json("get", "/echo", {{"X-Same", "1"}, {"x-same", "2"}, {"x-high", "caf\u00e9"}}));
  send(kEnd, 13);
  const auto built = echoed(13);
  EXPECT_EQ(built["method"], "get");
  EXPECT_EQ(built["headers"], nlohmann::json::parse(R"([["x-same","1"],["x-same","2"],["x-high","café"]])"));
}

TEST_F(TunnelScripts, ResponsesGoOutPieceByPiece) {
  send(kHead, 21, head_json("GET", "/empty"));
  send(kEnd, 21);
  const auto empty = response(21);
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_EQ(empty[0].kind, kRespHead);
  EXPECT_EQ(nlohmann::json::parse(empty[0].payload)["status"], 204);
  EXPECT_EQ(empty[1].kind, kRespEnd);
  EXPECT_EQ(empty[1].payload, "");

  send(kHead, 22, head_json("GET", "/pieces"));
  send(kEnd, 22);
  const auto pieced = response(22);
  ASSERT_EQ(pieced.size(), 4u);
  EXPECT_EQ(pieced[1].payload, std::string(4096, 'a'));
  EXPECT_EQ(pieced[2].payload, std::string(10, 'b'));

  send(kHead, 23, head_json("GET", "/two-values"));
  send(kEnd, 23);
  const auto grouped = response(23);
  ASSERT_FALSE(grouped.empty());
  // The values of one name together, where the name first appeared.
  const auto names = nlohmann::json::parse(grouped[0].payload)["headers"];
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[0], nlohmann::json::parse(R"(["x-a","1"])"));
  EXPECT_EQ(names[1], nlohmann::json::parse(R"(["x-a","3"])"));
  EXPECT_EQ(names[2], nlohmann::json::parse(R"(["x-b","2"])"));
}

TEST_F(TunnelScripts, ManyResponsesAtOnceKeepEveryPieceAsAFrameOfItsOwn) {
  // All are asked at once, so the tunnel writes many frames per socket
  // write: each piece still arrives as one message, whole, in its order.
  constexpr std::uint32_t kFirst = 100, kCount = 12;
  for (std::uint32_t id = kFirst; id < kFirst + kCount; ++id) {
    send(kHead, id, head_json("GET", "/mixed", {{"x-seed", std::to_string(id)}}));
    send(kEnd, id);
  }
  for (std::uint32_t id = kFirst; id < kFirst + kCount; ++id) {
    SCOPED_TRACE("request " + std::to_string(id));
    std::vector<std::string> expected;
    for (std::string& part : mixed_pieces(static_cast<int>(id))) {
      if (!part.empty()) expected.push_back(std::move(part));
    }
    const auto frames = response(id);
    ASSERT_EQ(frames.size(), expected.size() + 2);
    EXPECT_EQ(frames.front().kind, kRespHead);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(frames[i + 1].kind, kRespBody);
      EXPECT_EQ(frames[i + 1].payload.size(), expected[i].size()) << "piece " << i;
      EXPECT_TRUE(frames[i + 1].payload == expected[i]) << "piece " << i;
    }
    EXPECT_EQ(frames.back().kind, kRespEnd);
  }
}

TEST_F(TunnelScripts, ABodyThatFailsAfterItsHeadIsAborted) {
  auto sink = std::make_shared<core::log::MemorySink>();
  auto registration = core::log::add_sink(sink);
  send(kHead, 31, head_json("GET", "/fails"));
  send(kEnd, 31);
  const auto frames = response(31);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].kind, kRespHead);
  EXPECT_EQ(frames[1].payload, "abc");
  EXPECT_EQ(frames[2].kind, kAbort);  // never RESPONSE_END
  bool warned = false;
  for (const auto& event : sink->events()) {
    if (event.level == core::log::Level::Warn && event.message == texts::kBodyFailedMidway) {
      warned = true;
      EXPECT_EQ(*event.field("error"), "disk gone");
      EXPECT_EQ(*event.field("request_id"), "31");
    }
  }
  EXPECT_TRUE(warned);
}

TEST_F(TunnelScripts, NoiseWhileTheTunnelRunsChangesNothing) {
  ASSERT_TRUE(peer_->command({{"cmd", "text"}, {"text", "hello"}}));
  ASSERT_TRUE(peer_->command({{"cmd", "raw"}, {"data", RelayPeer::base64(std::string("\x10\x00\x00\x00", 4))}}));
  send(0x02, 0, R"({"slug":"x","public_url":"y"})");
  send(0x20, 41, "{}");
  send(0x7e, 41, "?");
  send(kHead, 41, head_json("GET", "/echo"));
  send(kEnd, 41);
  EXPECT_EQ(echoed(41)["method"], "GET");
  EXPECT_TRUE(tunnel_->live());
}

// Bytes from the relay that break the WebSocket framing fail the tunnel
// with a close frame that names the fault (RFC 6455, section 7.4.1): 1002
// for a protocol error, 1009 for a frame past its bound. A close from the
// relay is checked, then answered with its own code.
TEST_F(TunnelScripts, TheHostsCloseCodeNamesWhatTheRelaySent) {
  const auto wire = [](std::initializer_list<int> values) {
    std::string out;
    for (int value : values) out.push_back(static_cast<char>(value));
    return out;
  };
  struct Case {
    const char* what;
    nlohmann::json command;
    int code;  // of the host's close frame
  };
  const Case cases[] = {
      {"an undefined opcode", {{"cmd", "wire"}, {"data", RelayPeer::base64(wire({0x83, 0x00}))}}, 1002},
      {"a masked frame from the relay",
       {{"cmd", "wire"}, {"data", RelayPeer::base64(wire({0x82, 0x81, 1, 2, 3, 4, 'x'}))}}, 1002},
      {"a frame of 16 MiB and one byte",
       {{"cmd", "wire"}, {"data", RelayPeer::base64(wire({0x82, 0x7f, 0, 0, 0, 0, 0x01, 0, 0, 0x01}))}}, 1009},
      {"a 16-bit length holding 5", {{"cmd", "wire"}, {"data", RelayPeer::base64(wire({0x82, 0x7e, 0, 5}) + "hello")}},
       1002},
      {"a close of one byte", {{"cmd", "wire"}, {"data", RelayPeer::base64(wire({0x88, 0x01, 0x03}))}}, 1002},
      {"a close with 1005, which is never sent",
       {{"cmd", "wire"}, {"data", RelayPeer::base64(wire({0x88, 0x02, 0x03, 0xed}))}}, 1002},
      {"a close whose reason is not UTF-8",
       {{"cmd", "wire"}, {"data", RelayPeer::base64(wire({0x88, 0x03, 0x03, 0xe8, 0xff}))}}, 1002},
      {"a close of 4000", {{"cmd", "close"}, {"code", 4000}}, 4000},
      {"a close of 1000", {{"cmd", "close"}, {"code", 1000}}, 1000},
  };
  close_tunnel();
  ASSERT_TRUE(peer_->wait_for("close"));  // the fixture's tunnel
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    open_tunnel();
    ASSERT_TRUE(peer_->command(c.command));
    const auto closed = peer_->wait_for("close");
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->at("code"), c.code);
    close_tunnel();
  }
}

TEST_F(TunnelScripts, RequestBodiesKeepOnlyWhatTheRouterCanRefuse) {
  send(kHead, 51, head_json("POST", "/echo"));
  const std::string megabyte(1 << 20, 'm');
  for (int i = 0; i < 3; ++i) send(kBody, 51, megabyte);
  send(kEnd, 51);
  const auto answer = echoed(51);
  EXPECT_EQ(answer["over_limit"], true);
  EXPECT_EQ(answer["body_size"], http::kBodyLimit);
}

// A body read as it arrives reaches its handler before its end; the
// handler's answer needs no REQUEST_END, and what follows it is dropped.
TEST_F(TunnelScripts, AStreamedBodyReachesItsHandlerAsItArrives) {
  send(kHead, 71, head_json("POST", "/stream/first"));
  send(kBody, 71, "first piece");
  const auto frames = response(71);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].payload, "first piece");
  send(kBody, 71, std::string(1 << 20, 'x'));
  send(kEnd, 71);
  expect_silence(71);
}

// While one handler waits (for its disk), the reader goes on with other
// requests, and what its body brings meanwhile is held for it whole.
TEST_F(TunnelScripts, AStreamedBodyThatWaitsHoldsUpNoOtherRequest) {
  send(kHead, 72, head_json("POST", "/stream/all"));
  const std::string frame(64 * 1024, 's');
  for (int i = 0; i < 64; ++i) send(kBody, 72, frame);  // 4 MiB, far past what memory holds
  send(kHead, 73, head_json("GET", "/echo"));
  send(kEnd, 73);
  EXPECT_EQ(echoed(73)["method"], "GET");
  send(kEnd, 72);
  const auto frames = response(72);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].payload, std::to_string(64 * frame.size()));
}

// An aborted streamed request, or one whose id gets a new head, fails its
// handler's body and sends nothing; the new request under the id is served.
TEST_F(TunnelScripts, AStreamedRequestThatIsAbortedSendsNothing) {
  send(kHead, 74, head_json("POST", "/stream/all"));
  send(kBody, 74, "part of it");
  send(kAbort, 74);
  send(kHead, 75, head_json("POST", "/stream/all"));
  send(kBody, 75, "lost");
  send(kHead, 75, head_json("POST", "/stream/all"));
  send(kBody, 75, "kept");
  send(kEnd, 75);
  const auto frames = response(75);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].payload, "4");
  expect_silence(74, 800ms);
}

TEST_F(TunnelScripts, HeadsPastTheOpenRequestBoundAreAborted) {
  close_tunnel();
  TunnelOptions options = patient_tunnel_options();
  options.open_requests = 3;
  open_tunnel(options);
  for (std::uint32_t id = 61; id <= 63; ++id) send(kHead, id, head_json("GET", "/echo"));
  send(kHead, 64, head_json("GET", "/echo"));
  const auto refused = response(64);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].kind, kAbort);
  // The three open ones are still answered, and their ids free the room.
  for (std::uint32_t id = 61; id <= 63; ++id) send(kEnd, id);
  for (std::uint32_t id = 61; id <= 63; ++id) EXPECT_EQ(echoed(id)["method"], "GET");
  send(kHead, 65, head_json("GET", "/echo"));
  send(kEnd, 65);
  EXPECT_EQ(echoed(65)["method"], "GET");
}

// A request whose route reads its body whole must have it whole in time,
// as on the LAN: past the bound it is answered 408 in the HTTP layer's
// words, and what comes after under its id is dropped; the id is free for a
// new request. A body read as it arrives is not held to the bound.
TEST_F(TunnelScripts, AWholeBodyThatIsNotWholeInTimeIsAnswered408) {
  close_tunnel();
  TunnelOptions options = patient_tunnel_options();
  options.whole_body_timeout = 400ms;
  open_tunnel(options);
  send(kHead, 82, head_json("POST", "/stream/all"));
  send(kBody, 82, "part");
  send(kHead, 81, head_json("POST", "/echo", {{"content-type", "application/json"}}));
  send(kBody, 81, "{\"code\":");
  const auto late = response(81);
  ASSERT_EQ(late.size(), 3u);
  EXPECT_EQ(late[0].kind, kRespHead);
  const auto head = nlohmann::json::parse(late[0].payload);
  EXPECT_EQ(head["status"], 408);
  EXPECT_THAT(head["headers"].dump(), ::testing::HasSubstr(R"(["content-type","text/plain; charset=utf-8"])"));
  EXPECT_EQ(late[1].payload, "Failed to buffer the request body: the body did not arrive whole in time");
  EXPECT_EQ(late[2].kind, kRespEnd);
  send(kBody, 81, "\"1\"}");
  send(kEnd, 81);
  expect_silence(81);

  send(kHead, 81, head_json("GET", "/echo"));
  send(kEnd, 81);
  EXPECT_EQ(echoed(81)["method"], "GET");
  // The upload began before the request that was answered 408: its bound,
  // were it held to one, would be long past.
  send(kBody, 82, "s");
  send(kEnd, 82);
  const auto upload = response(82);
  ASSERT_EQ(upload.size(), 3u);
  EXPECT_EQ(upload[1].payload, "5");
}

TEST_F(TunnelScripts, ARelayThatStopsReadingHoldsTheBodyTasksBack) {
  close_tunnel();
  TunnelOptions options = patient_tunnel_options();
  options.queue_frames = 16;
  open_tunnel(options);
  ASSERT_TRUE(peer_->command({{"cmd", "pause"}}));
  send(kHead, 71, head_json("GET", "/big"));  // 4000 pieces of 4 KiB
  send(kEnd, 71);
  // The peer reads nothing: socket buffers fill, then the queue, then the
  // body task waits (until half the queue is free again); on the way, the
  // queue never holds more than its bound.
  const auto watch = watch_queue([&] { return tunnel_->queued_frames(); }, 16);
  EXPECT_TRUE(watch.at_rest) << "the body task does not wait for room";
  EXPECT_LE(watch.most, 16u);
  ASSERT_TRUE(peer_->command({{"cmd", "resume"}}));
  const auto frames = response(71);
  ASSERT_EQ(frames.size(), 4002u);
  EXPECT_EQ(frames.back().kind, kRespEnd);
}

TEST_F(TunnelScripts, AbortEndsWaitingBodyTasksAndDropsTheConnection) {
  close_tunnel();
  TunnelOptions options = patient_tunnel_options();
  options.queue_frames = 4;
  open_tunnel(options);
  ASSERT_TRUE(peer_->command({{"cmd", "pause"}}));
  send(kHead, 81, head_json("GET", "/big"));
  send(kEnd, 81);
  ASSERT_TRUE(watch_queue([&] { return tunnel_->queued_frames(); }, 4).at_rest)
      << "the body task does not wait for room";
  EXPECT_TRUE(tunnel_->live());
  tunnel_->abort();
  EXPECT_FALSE(tunnel_->live());
  EXPECT_EQ(tunnel_->queued_frames(), 0u);
  ASSERT_TRUE(peer_->command({{"cmd", "resume"}}));
  // The tunnel's keep-alive is longer than the test: only the abort can
  // have ended the connection.
  const auto closed = peer_->wait_for("close");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->at("code"), 1006);  // no closing handshake from the host
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server::relay
