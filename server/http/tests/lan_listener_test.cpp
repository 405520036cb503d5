#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <sys/wait.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "server/http/extract.hpp"
#include "server/http/lan_listener.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/file_contents.hpp"
#include "tests/support/in_process.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "server/runtime/one_shot.hpp"
#include "server/runtime/asio.hpp"

namespace quillet::server::http {
namespace {
namespace QUILLET_SOURCE_ID {

// A JSON body record of the test's own.
struct Code {
  std::string code;
};

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server::http

template <>
struct quillet::core::JsonRecord<quillet::server::http::QUILLET_SOURCE_ID::Code> {
  using T = quillet::server::http::QUILLET_SOURCE_ID::Code;
  static constexpr std::string_view name = "Code";
  static constexpr auto members = std::tuple{member("code", &T::code)};
};

namespace quillet::server::http {
namespace {
namespace QUILLET_SOURCE_ID {

using runtime::make_shutdown_channel;
using runtime::OneShot;
using runtime::ShutdownSender;
using runtime::ShutdownSignal;

namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using core::log::Level;
using namespace std::chrono_literals;
using ServeResult = std::expected<void, std::error_code>;


std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

struct CurlResult {
  int exit_code = -1;
  std::string output;  // stdout and stderr
};

// curl as a separate process; every argument is ours, quoted for the shell.
CurlResult curl(const std::vector<std::string>& args) {
  std::string command = "curl --noproxy '*' --max-time 20 -sS";
  for (const std::string& arg : args) command += " '" + arg + "'";
  command += " 2>&1";
  CurlResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> chunk;
  std::size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) result.output.append(chunk.data(), n);
  const int status = ::pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A gate a handler waits at on its own thread, without giving the thread
// back to its executor.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Opens the gate when the test leaves, whether or not it got that far.
struct OpenAtEnd {
  Gate& gate;
  ~OpenAtEnd() { gate.open(); }
};

// What the test handlers share with the test.
struct Probe {
  OneShot slow_entered;
  OneShot slow_release;
  OneShot held_entered;
  Gate held_release;
  std::atomic<int> pieces_pulled{0};
  OneShot live_opened;
  OneShot live_ended;
  std::atomic<int> guarded_calls{0};
};

// A live body: one piece, then nothing for an hour. Tells the probe when the
// listener pulls it first and when it lets it go.
class LiveStream final : public BodyStream {
 public:
  explicit LiveStream(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}
  ~LiveStream() override { probe_->live_ended.fire(); }
  bool open_ended() const override { return true; }
  asio::awaitable<Pull> next() override {
    probe_->live_opened.fire();
    if (!said_hello_) {
      said_hello_ = true;
      co_return std::optional<std::string>("hello");
    }
    asio::steady_timer quiet(co_await asio::this_coro::executor, 1h);
    co_await quiet.async_wait(kAwait);
    co_return std::optional<std::string>();
  }

 private:
  std::shared_ptr<Probe> probe_;
  bool said_hello_ = false;
};

StreamBody pieces(std::vector<std::string> list, std::optional<std::string> error = std::nullopt) {
  return make_stream([list = std::move(list), error, i = std::size_t(0)]() mutable -> asio::awaitable<Pull> {
    if (i < list.size()) co_return std::optional<std::string>(list[i++]);
    if (error) co_return std::unexpected(*error);
    co_return std::optional<std::string>();
  });
}

Router test_router(std::shared_ptr<Probe> probe) {
  RouterBuilder builder;
  builder
      .get("/peer",
           [](Request request, RouteParams) -> asio::awaitable<Response> {
             co_return Response::with_body(200, "text/plain",
                                           request.peer ? endpoint_text(*request.peer) : std::string("none"));
           })
      .post("/upload",
            [](Request request, RouteParams) -> asio::awaitable<Response> {
              if (request.body_state == BodyState::OverLimit)
                co_return Response::with_body(413, "text/plain", "over");
              if (request.body_state == BodyState::ReadError) co_return Response::empty(400);
              co_return Response::with_body(200, "text/plain", "size=" + std::to_string(request.body.size()));
            })
      // Reads its body as it arrives: how much, and how it ended.
      .route("POST", "/streamed",
             [](Request request, RouteParams) -> asio::awaitable<Response> {
               auto body = take_body(request);
               std::vector<char> piece(64 * 1024);
               std::size_t total = 0;
               for (;;) {
                 auto got = co_await body->read(piece);
                 if (!got) co_return Response::with_body(400, "text/plain", "cut:" + got.error());
                 if (*got == 0) break;
                 total += *got;
               }
               co_return Response::with_body(200, "text/plain", "streamed=" + std::to_string(total));
             },
             {}, BodyUse::Streamed)
      .post("/json",
            [](Request request, RouteParams) -> asio::awaitable<Response> {
              auto code = read_json_body<Code>(request);
              if (!code) co_return code.error().response();
              co_return Response::with_body(200, "text/plain", "code=" + code->code);
            })
      .get("/stream",
           [](Request, RouteParams) -> asio::awaitable<Response> {
             co_return Response::stream(200, {{"content-type", "text/plain"}},
                                        pieces({"alpha", "", "beta", "gamma"}));
           })
      .get("/stream-fail",
           [](Request, RouteParams) -> asio::awaitable<Response> {
             co_return Response::stream(200, {}, pieces({"alpha", "beta"}, "disk gone"));
           })
      .get("/sized",
           [](Request, RouteParams) -> asio::awaitable<Response> {
             co_return Response::stream(200, {{"content-length", "10"}}, pieces({"01234", "56789"}));
           })
      .get(
          "/sized-fail",
          [](Request, RouteParams) -> asio::awaitable<Response> {
            co_return Response::stream(200, {{"content-length", "100"}}, pieces({"0123456789"}, "disk gone"));
          })
      .get("/sized-short",
           [](Request, RouteParams) -> asio::awaitable<Response> {
             co_return Response::stream(200, {{"content-length", "100"}}, pieces({"0123456789"}));
           })
      .get("/big",
           [probe](Request, RouteParams) -> asio::awaitable<Response> {
             // 64 pieces of 1 MiB, counted as they are pulled.
             co_return Response::stream(200, {{"content-length", std::to_string(64 << 20)}},
                                        make_stream([probe]() -> asio::awaitable<Pull> {
                                          if (probe->pieces_pulled >= 64)
                                            co_return std::optional<std::string>();
                                          ++probe->pieces_pulled;
                                          co_return std::optional<std::string>(std::string(1 << 20, 'x'));
                                        }));
           })
      .get("/live",
           [probe](Request, RouteParams) -> asio::awaitable<Response> {
             co_return Response::stream(200, {{"content-type", "text/event-stream"}},
                                        std::make_unique<LiveStream>(probe));
           })
      .get("/slow",
           [probe](Request, RouteParams) -> asio::awaitable<Response> {
             probe->slow_entered.fire();
             co_await probe->slow_release.wait();
             co_return Response::with_body(200, "text/plain", "done");
           })
      .route(
          "POST", "/guarded",
          [probe](Request request, RouteParams) -> asio::awaitable<Response> {
            ++probe->guarded_calls;
            co_return Response::with_body(200, "text/plain", "size=" + std::to_string(request.body.size()));
          },
          [](const Request& head, const RouteParams&) -> std::optional<Response> {
            if (head.headers.contains("x-refuse")) return Response::with_body(403, "text/plain", "refused");
            return std::nullopt;
          })
      .get("/held", [probe](Request, RouteParams) -> asio::awaitable<Response> {
        // Holds its thread: the connection's strand stays busy throughout.
        probe->held_entered.fire();
        probe->held_release.wait();
        co_return Response::with_body(200, "text/plain", "done");
      });
  return builder.build();
}

// serve_lan on a pool of two threads, with the log captured.
class Listener {
 public:
  explicit Listener(tcp::endpoint address, Router router = test_router(std::make_shared<Probe>()),
                    ListenerLimits limits = {})
      : address_(address), guard_(io_.get_executor()) {
    auto [sender, signal] = make_shutdown_channel();
    sender_.emplace(std::move(sender));
    result_ = asio::co_spawn(io_, serve_lan(std::move(router), address, std::move(signal), "Lan", limits),
                             asio::bind_cancellation_slot(cancel_.slot(), asio::use_future));
    for (auto& thread : threads_) thread = std::thread([this] { io_.run(); });
  }
  Listener(tcp::endpoint address, Router router, ShutdownSignal signal)
      : address_(address), guard_(io_.get_executor()) {
    result_ = asio::co_spawn(io_, serve_lan(std::move(router), address, std::move(signal), "Lan"),
                             asio::use_future);
    for (auto& thread : threads_) thread = std::thread([this] { io_.run(); });
  }
  ~Listener() {
    if (sender_) sender_->send();
    if (result_.valid()) result_.wait_for(10s);
    guard_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  bool wait_until_up(std::chrono::milliseconds limit = 5s) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (!log_.events(Level::Info, "quillet_server").empty()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::optional<ServeResult> result_within(std::chrono::milliseconds limit) {
    if (result_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }
  void shutdown() { sender_->send(); }
  void cancel() {
    asio::post(io_, [this] { cancel_.emit(asio::cancellation_type::all); });
  }
  const test_support::LogCapture& log() const { return log_; }
  std::uint16_t port() const { return address_.port(); }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(address_.port()) + std::string(path);
  }

 private:
  test_support::LogCapture log_;
  tcp::endpoint address_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::optional<ShutdownSender> sender_;
  asio::cancellation_signal cancel_;
  std::future<ServeResult> result_;
  std::array<std::thread, 2> threads_;
};

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

// A client on the test's own io_context, each step run with a time limit.
class Client {
 public:
  template <class T>
  std::optional<T> run(asio::awaitable<T> task, std::chrono::milliseconds limit = 5s) {
    io_.restart();
    auto done = asio::co_spawn(io_, std::move(task), asio::use_future);
    io_.run_for(limit);
    if (done.wait_for(0s) != std::future_status::ready) {
      io_.stop();
      return std::nullopt;
    }
    return done.get();
  }

  std::optional<boost::system::error_code> connect(tcp::socket& socket, std::uint16_t port) {
    return run([](tcp::socket& socket, tcp::endpoint to) -> asio::awaitable<boost::system::error_code> {
      auto [ec] = co_await socket.async_connect(to, kAwait);
      co_return ec;
    }(socket, loopback(port)));
  }
  // From another loopback address, a peer of its own.
  std::optional<boost::system::error_code> connect_from(tcp::socket& socket, std::string_view from,
                                                        std::uint16_t port) {
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address(from), 0));
    return connect(socket, port);
  }

  // Everything the peer sends until it closes the connection, or nullopt
  // when it is still open after `limit`.
  std::optional<std::string> read_until_closed(tcp::socket& socket, std::chrono::milliseconds limit = 10s) {
    auto result = run(
        [](tcp::socket& socket) -> asio::awaitable<std::optional<std::string>> {
          std::string all;
          std::vector<char> scratch(1 << 20);
          for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), kAwait);
            all.append(scratch.data(), n);
            if (ec == asio::error::eof || ec == asio::error::connection_reset) co_return all;
            if (ec) co_return std::nullopt;
          }
        }(socket),
        limit);
    return result ? *result : std::nullopt;
  }

  bool send(tcp::socket& socket, std::string text) {
    auto sent = run([](tcp::socket& socket, std::string text) -> asio::awaitable<bool> {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text), kAwait);
      co_return !ec;
    }(socket, std::move(text)));
    return sent.value_or(false);
  }

  std::optional<bhttp::response<bhttp::string_body>> read_response(tcp::socket& socket,
                                                                   std::chrono::milliseconds limit = 5s) {
    auto read = run(
        [](tcp::socket& socket, boost::beast::flat_buffer& buffer)
            -> asio::awaitable<std::optional<bhttp::response<bhttp::string_body>>> {
          bhttp::response<bhttp::string_body> response;
          auto [ec, n] = co_await bhttp::async_read(socket, buffer, response, kAwait);
          if (ec) co_return std::nullopt;
          co_return response;
        }(socket, buffer_),
        limit);
    return read ? *read : std::nullopt;
  }

  // True when the peer closed the connection (end of stream, or reset).
  bool closed_by_peer(tcp::socket& socket, std::chrono::milliseconds limit = 5s) {
    auto result = run(
        [](tcp::socket& socket) -> asio::awaitable<bool> {
          std::array<char, 256> scratch;
          auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), kAwait);
          co_return ec == asio::error::eof || ec == asio::error::connection_reset;
        }(socket),
        limit);
    return result.value_or(false);
  }

  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  boost::beast::flat_buffer buffer_;
};

TEST(LanListener, LoopbackRule) {
  const std::vector<std::pair<std::string, bool>> cases{{"127.0.0.1", true},
                                                        {"127.255.0.9", true},
                                                        {"::1", true},
                                                        {"::ffff:127.0.0.1", false},
                                                        {"10.0.0.1", false},
                                                        {"0.0.0.0", false},
                                                        {"::", false},
                                                        {"192.168.1.20", false},
                                                        {"128.0.0.1", false},
                                                        {"fe80::1", false},
                                                        {"::ffff:10.0.0.1", false}};
  for (const auto& [text, loop] : cases) EXPECT_EQ(is_loopback(asio::ip::make_address(text)), loop) << text;
  EXPECT_FALSE(is_loopback(std::optional<tcp::endpoint>()));
  EXPECT_EQ(endpoint_text(tcp::endpoint(asio::ip::make_address("::1"), 7391)), "[::1]:7391");
  EXPECT_EQ(endpoint_text(tcp::endpoint(asio::ip::make_address("0.0.0.0"), 7391)), "0.0.0.0:7391");
}

class LanServing : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(listener_.wait_until_up()); }
  Listener listener_{loopback(free_port())};
};

TEST_F(LanServing, LogsTheListenerUpWithItsAddress) {
  const auto up = listener_.log().events(Level::Info, "quillet_server");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].message, "Quillet listener up");
  EXPECT_EQ(*up[0].field("addr"), listener_.url("").substr(7));
  EXPECT_EQ(*up[0].field("exposure"), "Lan");
}

TEST_F(LanServing, KeepsConnectionsAliveAndAttachesThePeer) {
  const auto result = curl({listener_.url("/peer"), "-w", "|%{num_connects}\n", listener_.url("/peer"), "-w",
                            "|%{num_connects}\n"});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  // Two answers "127.0.0.1:<port>|n": the same client port, one connection.
  const auto first_end = result.output.find('\n');
  ASSERT_NE(first_end, std::string::npos) << result.output;
  const std::string first = result.output.substr(0, first_end);
  const std::string second =
      result.output.substr(first_end + 1, result.output.find('\n', first_end + 1) - first_end - 1);
  EXPECT_TRUE(first.starts_with("127.0.0.1:")) << first;
  EXPECT_EQ(first.substr(0, first.find('|')), second.substr(0, second.find('|')));
  EXPECT_TRUE(first.ends_with("|1")) << first;
  EXPECT_TRUE(second.ends_with("|0")) << second;
}

struct CurlCase {
  std::string name;
  std::vector<std::string> args;  // "URL" stands for the listener's address, "{path}" appended
  std::string path;
  std::vector<int> exit_codes;
  std::vector<std::string> fragments;  // each must appear in the lower-cased output
};

class CurlCases : public LanServing, public ::testing::WithParamInterface<CurlCase> {};

TEST_P(CurlCases, OverARealSocket) {
  const CurlCase& c = GetParam();
  std::vector<std::string> args = c.args;
  args.push_back(listener_.url(c.path));
  const auto result = curl(args);
  EXPECT_NE(std::find(c.exit_codes.begin(), c.exit_codes.end(), result.exit_code), c.exit_codes.end())
      << "exit " << result.exit_code << "\n"
      << result.output;
  const std::string output = lower(result.output);
  for (const std::string& fragment : c.fragments)
    EXPECT_NE(output.find(fragment), std::string::npos) << result.output;
}

INSTANTIATE_TEST_SUITE_P(
    LanListener, CurlCases,
    ::testing::Values(
        CurlCase{
            "LargeRequestHead", {"-H", "x-big: " + std::string(40000, 'a')}, "/peer", {0}, {"127.0.0.1:"}},
        CurlCase{"Chunked", {"-D", "-"}, "/stream", {0}, {"transfer-encoding: chunked", "alphabetagamma"}},
        CurlCase{"Sized", {"-D", "-"}, "/sized", {0}, {"content-length: 10", "0123456789"}},
        CurlCase{"Head", {"-I"}, "/sized", {0}, {"http/1.1 200 ok", "content-length: 10"}},
        CurlCase{"ChunkedFailsMidway", {}, "/stream-fail", {18, 56}, {"alphabeta"}},
        CurlCase{"SizedFailsMidway", {}, "/sized-fail", {18}, {"0123456789"}},
        CurlCase{"SizedEndsShort", {}, "/sized-short", {18}, {"0123456789"}},
        CurlCase{"NotFound", {"-w", "%{http_code}"}, "/nowhere", {0}, {"404"}},
        CurlCase{"JsonBody",
                 {"-H", "content-type: application/json", "--data-binary", R"({"code":"31337"})"},
                 "/json",
                 {0},
                 {"code=31337"}},
        CurlCase{
            "JsonBodyWrongType",
            {"-H", "content-type: text/plain", "--data-binary", R"({"code":"1"})", "-w", "|%{http_code}"},
            "/json",
            {0},
            {"expected request with `content-type: application/json`|415"}},
        CurlCase{"ExpectContinue",
                 {"-v", "-H", "Expect: 100-continue", "--data-binary", "hello"},
                 "/upload",
                 {0},
                 {"http/1.1 100 continue", "size=5"}}),
    [](const auto& info) { return info.param.name; });

// Bodies read whole are capped at 64 KiB (no longer 2 MiB): one announced
// past the cap is refused from its head, one sent in chunks once it passes
// the cap. A route that streams its body has no cap at all.
TEST_F(LanServing, BodiesAreCappedAndTheOverflowFlagged) {
  const test_support::TempDir dir("lan-listener");
  struct Case {
    std::size_t size;
    bool chunked;
    std::string path;
    std::string expected;
  };
  for (const Case& c : {Case{kBodyLimit, false, "/upload", "size=65536|200"},
                        Case{kBodyLimit + 1, false, "/upload", "over|413"},
                        Case{kBodyLimit, true, "/upload", "size=65536|200"},
                        Case{kBodyLimit + 1, true, "/upload", "over|413"},
                        Case{3'000'000, false, "/upload", "over|413"},
                        Case{20'000'000, true, "/upload", "over|413"},
                        Case{20'000'000, false, "/streamed", "streamed=20000000|200"},
                        Case{20'000'000, true, "/streamed", "streamed=20000000|200"}}) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked to " : " to ") + c.path);
    const auto file = dir.path() / ("body-" + std::to_string(c.size));
    test_support::write_file(file, std::string(c.size, 'b'));
    std::vector<std::string> args{"--data-binary", "@" + file.string(), "-w", "|%{http_code}"};
    if (c.chunked) args.insert(args.end(), {"-H", "Transfer-Encoding: chunked"});
    args.push_back(listener_.url(c.path));
    const auto result = curl(args);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(result.output, c.expected);
  }
}

// A body announced past the cap is refused before any of it is read: the
// client that asked to be told first is never told to send it.
TEST_F(LanServing, ABodyAnnouncedPastTheCapIsRefusedBeforeItIsSent) {
  Client client;
  tcp::socket socket(client.io());
  ASSERT_EQ(client.connect(socket, listener_.port()), boost::system::error_code());
  ASSERT_TRUE(client.send(socket,
                          "POST /json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          "Expect: 100-continue\r\nContent-Length: 1048576\r\n\r\n"));
  const auto answer = client.read_response(socket);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->result_int(), 413);
  EXPECT_EQ(answer->body(), "Failed to buffer the request body: length limit exceeded");
}

// A streamed body whose sender stops midway ends in an error for the
// handler; one read to its end leaves the connection open for the next
// request.
TEST_F(LanServing, AStreamedBodyEndsInAnErrorWhenItsSenderLeaves) {
  Client client;
  tcp::socket socket(client.io());
  ASSERT_EQ(client.connect(socket, listener_.port()), boost::system::error_code());
  ASSERT_TRUE(client.send(socket, "POST /streamed HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"));
  const auto whole = client.read_response(socket);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->body(), "streamed=5");
  EXPECT_TRUE(whole->keep_alive());
  ASSERT_TRUE(client.send(socket, "POST /streamed HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nhalf"));
  socket.shutdown(tcp::socket::shutdown_send);
  const auto cut = client.read_response(socket);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->result_int(), 400);
  EXPECT_EQ(cut->body(), "cut:partial message");
}

// A streamed body of announced length is read off the socket up to its
// end and no further: a request sent right behind it, in the same write,
// is the connection's next one, whether the body came in with its head or
// after it.
TEST_F(LanServing, ARequestRightBehindAStreamedBodyIsServedNext) {
  for (const std::size_t size : {std::size_t{5}, std::size_t{3'000'001}}) {
    SCOPED_TRACE(size);
    Client client;
    tcp::socket socket(client.io());
    ASSERT_EQ(client.connect(socket, listener_.port()), boost::system::error_code());
    ASSERT_TRUE(client.send(socket, "POST /streamed HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                        std::to_string(size) + "\r\n\r\n" + std::string(size, 's') +
                                        "GET /peer HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto streamed = client.read_response(socket);
    ASSERT_TRUE(streamed.has_value());
    EXPECT_EQ(streamed->body(), "streamed=" + std::to_string(size));
    const auto next = client.read_response(socket);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->result_int(), 200);
    EXPECT_TRUE(next->body().starts_with("127.0.0.1:")) << next->body();
  }
}

// A body cut short by the client reaches the handler flagged as a read error.
TEST_F(LanServing, ABodyCutShortIsARefusal) {
  Client client;
  tcp::socket socket(client.io());
  ASSERT_EQ(client.connect(socket, listener_.port()), boost::system::error_code());
  ASSERT_TRUE(client.send(socket,
                          "POST /json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          "Content-Length: 100\r\n\r\n{\"code\":"));
  socket.shutdown(tcp::socket::shutdown_send);
  const auto answer = client.read_response(socket);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->result_int(), 400);
  EXPECT_EQ(answer->body(), "Failed to buffer the request body: partial message");
  EXPECT_EQ(answer->at(bhttp::field::content_type), "text/plain; charset=utf-8");
}

// The listener pulls a piece only after the previous one was written, so a
// client that reads nothing holds the stream back.
TEST(LanListener, StreamsWithBackPressure) {
  auto probe = std::make_shared<Probe>();
  const std::uint16_t port = free_port();
  Listener listener(loopback(port), test_router(probe));
  ASSERT_TRUE(listener.wait_until_up());
  Client client;
  tcp::socket socket(client.io());
  ASSERT_EQ(client.connect(socket, port), boost::system::error_code());
  ASSERT_TRUE(client.send(socket, "GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(probe->pieces_pulled.load(), 40);

  auto total = client.run(
      [](tcp::socket& socket) -> asio::awaitable<std::size_t> {
        std::vector<char> scratch(1 << 20);
        std::size_t total = 0;
        for (;;) {
          auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), kAwait);
          total += n;
          if (ec) co_return total;
        }
      }(socket),
      20s);
  ASSERT_TRUE(total.has_value());
  EXPECT_EQ(probe->pieces_pulled.load(), 64);
  EXPECT_GT(*total, std::size_t(64) << 20);  // the head and all 64 MiB, then the close
}

TEST(LanListener, RetriesTheBindWhileThePortIsTaken) {
  const std::uint16_t port = free_port();
  asio::io_context io;
  auto holder = std::make_unique<tcp::acceptor>(io, loopback(port));
  std::optional<Listener> listener;
  listener.emplace(loopback(port));
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(listener->log().events(Level::Info, "quillet_server").empty());
  holder.reset();  // frees the port
  ASSERT_TRUE(listener->wait_until_up());
  const auto warnings = listener->log().events(Level::Warn, "quillet_server");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "port in use, retrying bind (another instance?)");
  EXPECT_EQ(*warnings[0].field("addr"), "127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(listener->log().events(Level::Error, "quillet_server").empty());
  EXPECT_EQ(curl({listener->url("/peer")}).exit_code, 0);
}

// Thirty pauses of 100 ms: at least 3 s. A listener that retried on would
// never end while the port is held.
TEST(LanListener, GivesUpAfterThirtyRetries) {
  const std::uint16_t port = free_port();
  asio::io_context io;
  tcp::acceptor holder(io, loopback(port));
  const auto start = std::chrono::steady_clock::now();
  Listener listener(loopback(port));
  const auto result = listener.result_within(test_support::kWaitLimit);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().value(), EADDRINUSE) << result->error().message();
  EXPECT_GE(took, 3s);
  EXPECT_EQ(listener.log().events(Level::Warn, "quillet_server").size(), 1u);
  const auto errors = listener.log().events(Level::Error, "quillet_server");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "failed to bind listener: " + result->error().message());
  EXPECT_TRUE(listener.log().events(Level::Info, "quillet_server").empty());
}

// A bind that was retried would say so in a warning, as a port in use does.
TEST(LanListener, OtherBindErrorsAreNotRetried) {
  // A documentation address: not one of this machine's, and binding it sends nothing.
  Listener listener(tcp::endpoint(asio::ip::make_address("192.0.2.1"), free_port()));
  const auto result = listener.result_within(test_support::kWaitLimit);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().value(), EADDRNOTAVAIL) << result->error().message();
  EXPECT_TRUE(listener.log().events(Level::Warn, "quillet_server").empty());
  const auto errors = listener.log().events(Level::Error, "quillet_server");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].message.starts_with("failed to bind listener: ")) << errors[0].message;
}

// A signal given before the listener is up is seen once it is; dropping the
// sender counts as the signal.
TEST(LanListener, ASignalGivenEarlyShutsDownOnceUp) {
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "sender dropped" : "signal sent");
    auto [sender, signal] = make_shutdown_channel();
    std::optional<ShutdownSender> kept(std::move(sender));
    if (drop) {
      kept.reset();
    } else {
      kept->send();
    }
    Listener listener(loopback(free_port()), test_router(std::make_shared<Probe>()), std::move(signal));
    const auto result = listener.result_within(5s);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value());
    EXPECT_EQ(listener.log().events(Level::Info, "quillet_server").size(), 1u);
  }
}

TEST(LanListener, ShutsDownGracefully) {
  auto probe = std::make_shared<Probe>();
  const std::uint16_t port = free_port();
  Listener listener(loopback(port), test_router(probe));
  ASSERT_TRUE(listener.wait_until_up());
  Client client;

  // An idle keep-alive connection...
  tcp::socket idle(client.io());
  ASSERT_EQ(client.connect(idle, port), boost::system::error_code());
  ASSERT_TRUE(client.send(idle, "GET /peer HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(client.read_response(idle).has_value());
  // ...and one with a request in flight.
  tcp::socket busy(client.io());
  ASSERT_EQ(client.connect(busy, port), boost::system::error_code());
  ASSERT_TRUE(client.send(busy, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(client.run(probe->slow_entered.wait()).value_or(false));

  listener.shutdown();
  EXPECT_TRUE(client.closed_by_peer(idle));
  // The listening socket is closed at once.
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    tcp::socket probe_socket(client.io());
    refused =
        client.connect(probe_socket, port) == boost::system::error_code(asio::error::connection_refused);
    if (!refused) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(listener.result_within(300ms).has_value());  // still draining

  probe->slow_release.fire();
  const auto answer = client.read_response(busy);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->result_int(), 200);
  EXPECT_EQ(answer->body(), "done");
  EXPECT_FALSE(answer->keep_alive());
  EXPECT_TRUE(client.closed_by_peer(busy));
  const auto result = listener.result_within(5s);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
}

// A listener with one client connection whose request for a live body has
// been answered and pulled from.
class LiveBody : public ::testing::Test {
 protected:
  void open(std::string_view behind = {}) {
    ASSERT_TRUE(listener_.wait_until_up());
    ASSERT_EQ(client_.connect(live_, port_), boost::system::error_code());
    ASSERT_TRUE(client_.send(live_, "GET /live HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(behind)));
    ASSERT_TRUE(client_.run(probe_->live_opened.wait()).value_or(false));
  }
  bool ended(std::chrono::milliseconds limit = 5s) {
    return client_.run(probe_->live_ended.wait(), limit).value_or(false);
  }

  // The client first: the listener must be gone, and its threads done with
  // waking the client's waits, before the client's io_context goes.
  Client client_;
  tcp::socket live_{client_.io()};
  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  std::uint16_t port_ = free_port();
  Listener listener_{loopback(port_), test_router(probe_)};
};

// A live body waits for events that may never come: a shutdown ends it as a
// complete body instead of waiting for it.
TEST_F(LiveBody, EndsWhenTheServerShutsDown) {
  open();
  listener_.shutdown();
  const auto answer = client_.read_response(live_);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->result_int(), 200);
  EXPECT_EQ(answer->body(), "hello");
  EXPECT_TRUE(client_.closed_by_peer(live_));
  const auto result = listener_.result_within(5s);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
}

// A client that leaves is noticed when it leaves, not at the next piece,
// which may be a long time coming.
TEST_F(LiveBody, EndsWhenThePeerLeaves) {
  open();
  live_.close();
  EXPECT_TRUE(ended());
}

// Bytes sent behind the live body's request do not end it.
TEST_F(LiveBody, BytesPipelinedBehindItWait) {
  open("GET /peer HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_FALSE(ended(300ms));
  listener_.shutdown();
  EXPECT_TRUE(ended());
}

// Cancelling the listener's coroutine ends it at once; a request in flight
// still gets its answer.
TEST(LanListener, CancellingStopsAtOnceAndLeavesConnectionsToFinish) {
  auto probe = std::make_shared<Probe>();
  const std::uint16_t port = free_port();
  Listener listener(loopback(port), test_router(probe));
  ASSERT_TRUE(listener.wait_until_up());
  Client client;
  tcp::socket busy(client.io());
  ASSERT_EQ(client.connect(busy, port), boost::system::error_code());
  ASSERT_TRUE(client.send(busy, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(client.run(probe->slow_entered.wait()).value_or(false));

  listener.cancel();
  const auto result = listener.result_within(5s);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error(), std::error_code(boost::system::error_code(asio::error::operation_aborted)));

  probe->slow_release.fire();
  const auto answer = client.read_response(busy);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body(), "done");
  EXPECT_FALSE(answer->keep_alive());
}

// A cancellation while the shutdown waits for a request in flight ends the
// listener at once too; the request still gets its answer.
TEST(LanListener, CancellingWhileDrainingStopsAtOnce) {
  auto probe = std::make_shared<Probe>();
  const std::uint16_t port = free_port();
  Listener listener(loopback(port), test_router(probe));
  ASSERT_TRUE(listener.wait_until_up());
  Client client;
  tcp::socket busy(client.io());
  ASSERT_EQ(client.connect(busy, port), boost::system::error_code());
  ASSERT_TRUE(client.send(busy, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(client.run(probe->slow_entered.wait()).value_or(false));

  listener.shutdown();
  EXPECT_FALSE(listener.result_within(300ms).has_value());  // draining
  listener.cancel();
  const auto result = listener.result_within(5s);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error(), std::error_code(boost::system::error_code(asio::error::operation_aborted)));

  probe->slow_release.fire();
  const auto answer = client.read_response(busy);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body(), "done");
  EXPECT_FALSE(answer->keep_alive());
}

// An answer written after a shutdown or a cancellation reached its connection
// says "close", even when its handler never gave the strand back meanwhile.
TEST(LanListener, AnAnswerAfterTheShutdownBeganSaysClose) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "shut down");
    auto probe = std::make_shared<Probe>();
    const std::uint16_t port = free_port();
    Listener listener(loopback(port), test_router(probe));
    OpenAtEnd release{probe->held_release};
    ASSERT_TRUE(listener.wait_until_up());
    Client client;
    tcp::socket held(client.io());
    ASSERT_EQ(client.connect(held, port), boost::system::error_code());
    ASSERT_TRUE(client.send(held, "GET /held HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(client.run(probe->held_entered.wait()).value_or(false));
    // Accepted after the held one, so the shutdown reaches it later.
    tcp::socket idle(client.io());
    ASSERT_EQ(client.connect(idle, port), boost::system::error_code());
    ASSERT_TRUE(client.send(idle, "GET /peer HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(client.read_response(idle).has_value());

    if (cancel) {
      listener.cancel();
    } else {
      listener.shutdown();
    }
    ASSERT_TRUE(client.closed_by_peer(idle));

    probe->held_release.open();
    const auto answer = client.read_response(held);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body(), "done");
    EXPECT_FALSE(answer->keep_alive());
    EXPECT_TRUE(client.closed_by_peer(held));
    const auto result = listener.result_within(5s);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->has_value(), !cancel);
  }
}


// Heads whose body framing is ambiguous, or that lack a Host (or have two) in
// HTTP/1.1, are refused with 400 and the connection closes: the bytes after
// them never run as a request of their own.
struct FramingCase {
  std::string name;
  std::string head_fields;  // between the request line and the blank line
  std::string body;
  std::string answer;  // "" for a bare 400 and a close
};

class Framing : public ::testing::TestWithParam<FramingCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(listener_.wait_until_up()); }
  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  Listener listener_{loopback(free_port()), test_router(probe_)};
};

TEST_P(Framing, IsReadOneWayOrRefused) {
  const FramingCase& c = GetParam();
  Client client;
  tcp::socket socket(client.io());
  ASSERT_EQ(client.connect(socket, listener_.port()), boost::system::error_code());
  const std::string smuggled = "POST /guarded HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  const std::string version = c.name.starts_with("Http10") ? "HTTP/1.0" : "HTTP/1.1";
  ASSERT_TRUE(client.send(socket, "POST /upload " + version + "\r\n" + c.head_fields + "Connection: close\r\n\r\n" +
                                      c.body + smuggled));
  const auto received = client.read_until_closed(socket);
  ASSERT_TRUE(received.has_value());
  if (c.answer.empty()) {
    EXPECT_TRUE(received->starts_with("HTTP/1.1 400 Bad Request\r\n")) << *received;
    EXPECT_EQ(received->find("HTTP/1.1", 1), std::string::npos) << *received;
  } else {
    EXPECT_TRUE(received->starts_with("HTTP/1.1 200 OK\r\n")) << *received;
    EXPECT_TRUE(received->ends_with(c.answer)) << *received;
  }
  EXPECT_EQ(probe_->guarded_calls.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    LanListener, Framing,
    ::testing::Values(
        FramingCase{"XChunked", "Host: x\r\nTransfer-Encoding: xchunked\r\n", "5\r\nhello\r\n0\r\n\r\n", ""},
        FramingCase{"Gzip", "Host: x\r\nTransfer-Encoding: gzip\r\n", "hello", ""},
        FramingCase{"ChunkedThenGzip", "Host: x\r\nTransfer-Encoding: chunked, gzip\r\n", "5\r\nhello\r\n0\r\n\r\n",
                    ""},
        FramingCase{"ChunkedInTwoFieldsThenGzip",
                    "Host: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n",
                    "5\r\nhello\r\n0\r\n\r\n", ""},
        FramingCase{"ChunkedTwice", "Host: x\r\nTransfer-Encoding: chunked, chunked\r\n",
                    "5\r\nhello\r\n0\r\n\r\n", ""},
        FramingCase{"EmptyCoding", "Host: x\r\nTransfer-Encoding: \r\n", "", ""},
        FramingCase{"ChunkedBesideLength", "Host: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n",
                    "5\r\nhello\r\n0\r\n\r\n", ""},
        FramingCase{"TwoLengths", "Host: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n", "hello!", ""},
        FramingCase{"NoHost", "Content-Length: 5\r\n", "hello", ""},
        FramingCase{"TwoHosts", "Host: x\r\nHost: y\r\nContent-Length: 5\r\n", "hello", ""},
        FramingCase{"Chunked", "Host: x\r\nTransfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", "size=5"},
        FramingCase{"ChunkedAnyCase", "Host: x\r\nTransfer-Encoding: Chunked\r\n", "5\r\nhello\r\n0\r\n\r\n",
                    "size=5"},
        FramingCase{"GzipThenChunked", "Host: x\r\nTransfer-Encoding: gzip, chunked\r\n",
                    "5\r\nhello\r\n0\r\n\r\n", "size=5"},
        FramingCase{"Length", "Host: x\r\nContent-Length: 5\r\n", "hello", "size=5"},
        FramingCase{"Http10WithoutHost", "Content-Length: 5\r\n", "hello", "size=5"}),
    [](const auto& info) { return info.param.name; });

// Short bounds, so that what they cut is cut quickly.
ListenerLimits short_limits() {
  ListenerLimits limits;
  limits.head_timeout = 300ms;
  limits.idle_timeout = 300ms;
  limits.body_rate_grace = 300ms;
  limits.body_min_rate = 1 << 20;
  limits.whole_body_timeout = 300ms;
  limits.stop_head_grace = 200ms;
  return limits;
}

class Deadlines : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(listener_.wait_until_up()); }
  void connect(tcp::socket& socket) {
    ASSERT_EQ(client_.connect(socket, listener_.port()), boost::system::error_code());
  }

  Client client_;
  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  Listener listener_{loopback(free_port()), test_router(probe_), short_limits()};
};

// A client that sends nothing, or a head a little at a time, is let go
// without an answer, and one that stops in a body read whole is answered
// 408; one that keeps its connection after a request is let go once the
// keep-alive wait is over.
TEST_F(Deadlines, CloseConnectionsThatSendTooSlowly) {
  tcp::socket silent(client_.io());
  connect(silent);

  tcp::socket dripping(client_.io());
  connect(dripping);
  const std::string head = "GET /peer HTTP/1.1\r\nHost: x\r\nX-Drip: ";
  ASSERT_TRUE(client_.send(dripping, head));
  // A byte every 50 ms, past the head's deadline: the deadline is the
  // head's, not each byte's.
  bool cut = false;
  for (int i = 0; i < 100 && !cut; ++i) {
    std::this_thread::sleep_for(50ms);
    cut = !client_.send(dripping, "a");
  }
  EXPECT_TRUE(cut);

  // Within the cap of a buffered body (64 KiB now; a length past it is
  // refused from the head, without waiting for the body).
  tcp::socket stalled_body(client_.io());
  connect(stalled_body);
  ASSERT_TRUE(
      client_.send(stalled_body, "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 50000\r\n\r\nsome"));
  // A body read as it arrives has no cap, and the same rule for progress:
  // its handler sees it fail, and the connection closes after the answer.
  tcp::socket stalled_stream(client_.io());
  connect(stalled_stream);
  ASSERT_TRUE(client_.send(stalled_stream,
                           "POST /streamed HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\nsome"));

  tcp::socket kept(client_.io());
  connect(kept);
  ASSERT_TRUE(client_.send(kept, "GET /peer HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(client_.read_response(kept).has_value());

  for (tcp::socket* socket : {&silent, &kept}) {
    SCOPED_TRACE(socket == &silent ? "silent" : "kept");
    const auto received = client_.read_until_closed(*socket);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(*received, "");
  }
  const auto body_answer = client_.read_until_closed(stalled_body);
  ASSERT_TRUE(body_answer.has_value());
  EXPECT_EQ(body_answer->rfind("HTTP/1.1 408 ", 0), 0u) << *body_answer;
  const auto stream_answer = client_.read_until_closed(stalled_stream);
  ASSERT_TRUE(stream_answer.has_value());
  EXPECT_NE(stream_answer->find("cut:the client stopped sending"), std::string::npos) << *stream_answer;
}

// A body that its route reads whole must be whole within its bound, however
// it keeps coming: one that drips past it is answered 408, in the words of
// a body that could not be read, whatever the route (one that reads no
// body too), and the connection closes after the answer. A
// body read as it arrives keeps its rate rule instead, and drips on past
// that bound to its end.
TEST_F(Deadlines, AWholeBodyThatDripsPastItsBoundIsAnswered408) {
  struct Case {
    std::string name;
    std::string head;
    std::string drip;  // sent a piece every 50 ms, after the head
  };
  const std::vector<Case> cases = {
      {"json", "POST /json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n", " "},
      {"chunked", "POST /json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
       "1\r\n \r\n"},
      {"body of a route that reads none", "GET /peer HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", "a"},
  };
  const std::string refusal = "Failed to buffer the request body: the body did not arrive whole in time";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::socket dripping(client_.io());
    connect(dripping);
    ASSERT_TRUE(client_.send(dripping, c.head));
    // Far more time than the bound, at a pace the body could keep for a
    // minute: only the answer ends it.
    boost::system::error_code unknown;
    for (int i = 0; i < 200 && dripping.available(unknown) == 0; ++i) {
      ASSERT_TRUE(client_.send(dripping, c.drip));
      std::this_thread::sleep_for(50ms);
    }
    const auto answer = client_.read_until_closed(dripping);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->rfind("HTTP/1.1 408 ", 0), 0u) << *answer;
    EXPECT_NE(answer->find("content-type: text/plain; charset=utf-8"), std::string::npos) << *answer;
    EXPECT_TRUE(answer->ends_with("\r\n\r\n" + refusal)) << *answer;
  }

  // The upload, on a listener whose rate rule leaves its drip seconds
  // between bytes.
  ListenerLimits patient = short_limits();
  patient.body_rate_grace = 10s;
  Listener uploads{loopback(free_port()), test_router(probe_), patient};
  ASSERT_TRUE(uploads.wait_until_up());
  tcp::socket upload(client_.io());
  ASSERT_EQ(client_.connect(upload, uploads.port()), boost::system::error_code());
  ASSERT_TRUE(client_.send(upload, "POST /streamed HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n"));
  for (int i = 0; i < 20; ++i) {  // a second in all, three times the bound
    ASSERT_TRUE(client_.send(upload, "u"));
    std::this_thread::sleep_for(50ms);
  }
  const auto streamed = client_.read_response(upload);
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(streamed->result_int(), 200);
  EXPECT_EQ(streamed->body(), "streamed=20");
}

// A connection sets its deadline anew for every request and keeps one
// timer wait for all of them: a wait left from a short head deadline that
// fires while a longer keep-alive wait runs cuts nothing, one that fires
// while an answer is under way (no deadline then) ends, and the keep-alive
// wait after either still ends the connection. The keep-alive wait is
// seconds past the client's pauses, so that a loaded machine's late request
// still comes within it.
TEST(LanListenerDeadlines, AWaitLeftFromAnEarlierDeadlineFollowsTheLaterOne) {
  ListenerLimits limits = short_limits();
  limits.idle_timeout = 5s;
  Client client;
  auto probe = std::make_shared<Probe>();
  const std::uint16_t port = free_port();
  Listener listener(loopback(port), test_router(probe), limits);
  ASSERT_TRUE(listener.wait_until_up());
  for (const bool slow_answer : {false, true}) {
    SCOPED_TRACE(slow_answer ? "after a slow answer" : "after quick answers");
    tcp::socket kept(client.io());
    ASSERT_EQ(client.connect(kept, port), boost::system::error_code());
    for (int request = 0; request < 3; ++request) {
      SCOPED_TRACE(request);
      ASSERT_TRUE(client.send(kept, "GET /peer HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_TRUE(client.read_response(kept).has_value());
      // Past the head's 300 ms, well within the keep-alive wait.
      std::this_thread::sleep_for(700ms);
    }
    if (slow_answer) {
      ASSERT_TRUE(client.send(kept, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_TRUE(client.run(probe->slow_entered.wait()).value_or(false));
      std::this_thread::sleep_for(700ms);
      probe->slow_release.fire();
      const auto answer = client.read_response(kept);
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->body(), "done");
    }
    const auto received = client.read_until_closed(kept, test_support::kWaitLimit);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(*received, "");
  }
}

// The bounds are on what the client sends: an answer that takes its time,
// a download the client reads slowly and a live body run on.
TEST_F(Deadlines, NeverCutAnAnswer) {
  tcp::socket live(client_.io());
  connect(live);
  ASSERT_TRUE(client_.send(live, "GET /live HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(client_.run(probe_->live_opened.wait()).value_or(false));

  tcp::socket download(client_.io());
  connect(download);
  ASSERT_TRUE(client_.send(download, "GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));

  tcp::socket slow(client_.io());
  connect(slow);
  ASSERT_TRUE(client_.send(slow, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(client_.run(probe_->slow_entered.wait()).value_or(false));

  // Many times every bound.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(probe_->live_ended.fired());
  probe_->slow_release.fire();
  const auto answer = client_.read_response(slow);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body(), "done");
  const auto whole = client_.read_until_closed(download, 20s);
  ASSERT_TRUE(whole.has_value());
  EXPECT_GT(whole->size(), std::size_t(64) << 20);
}

// A graceful stop waits for a head that has begun only a little while.
TEST_F(Deadlines, AStopEndsAHeadStillArriving) {
  ListenerLimits limits = short_limits();
  limits.head_timeout = 1h;
  const std::uint16_t port = free_port();
  Listener listener(loopback(port), test_router(probe_), limits);
  ASSERT_TRUE(listener.wait_until_up());
  tcp::socket half(client_.io());
  ASSERT_EQ(client_.connect(half, port), boost::system::error_code());
  ASSERT_TRUE(client_.send(half, "GET /peer HTTP/1.1\r\nHost: x\r\n"));
  std::this_thread::sleep_for(100ms);
  listener.shutdown();
  const auto result = listener.result_within(10s);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  EXPECT_TRUE(client_.read_until_closed(half).has_value());
}

// Connections to a listener from loopback addresses of the test's choosing,
// held open until the end of the test.
struct PeerSockets {
  PeerSockets(Client& client, std::uint16_t port) : client(client), port(port) {}
  // True when a request on `socket` is answered.
  bool served(tcp::socket& socket) {
    if (!client.send(socket, "GET /peer HTTP/1.1\r\nHost: x\r\n\r\n")) return false;
    return client.read_response(socket).has_value();
  }
  tcp::socket& open_from(std::string_view from) {
    held.push_back(std::make_unique<tcp::socket>(client.io()));
    EXPECT_EQ(client.connect_from(*held.back(), from, port), boost::system::error_code());
    return *held.back();
  }

  Client& client;
  const std::uint16_t port;
  std::vector<std::unique_ptr<tcp::socket>> held;
};

// Past a cap a new connection is closed at once, unanswered; the caps count
// open connections, so closing one makes room.
TEST(LanListener, CapsConnectionsOverallAndPerPeer) {
  ListenerLimits limits;
  limits.max_connections = 4;
  limits.max_connections_per_peer = 2;
  const std::uint16_t port = free_port();
  Listener listener(loopback(port), test_router(std::make_shared<Probe>()), limits);
  ASSERT_TRUE(listener.wait_until_up());
  Client client;
  PeerSockets sockets(client, port);
  auto& held = sockets.held;
  const auto served = [&](tcp::socket& socket) { return sockets.served(socket); };
  const auto open_from = [&](std::string_view from) -> tcp::socket& { return sockets.open_from(from); };
  EXPECT_TRUE(served(open_from("127.0.0.1")));
  EXPECT_TRUE(served(open_from("127.0.0.1")));
  EXPECT_FALSE(served(open_from("127.0.0.1")));  // a third from one peer
  EXPECT_TRUE(served(open_from("127.0.0.2")));
  EXPECT_TRUE(served(open_from("127.0.0.3")));
  // A fifth overall from a peer below its fair share (one of four) takes the
  // place of the oldest idle connection of the peer holding more than its
  // share. (Tried again while that one is still finishing its answer.)
  bool admitted = false;
  for (int i = 0; i < 100 && !admitted; ++i) {
    admitted = served(open_from("127.0.0.4"));
    if (!admitted) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(admitted);
  EXPECT_TRUE(client.read_until_closed(*held[0], 5s).has_value());
  // With five peers no one's fair share is a whole connection: refused.
  EXPECT_FALSE(served(open_from("127.0.0.5")));
  EXPECT_FALSE(listener.log().events(Level::Warn, "http::serve").empty());

  held[1]->close();
  bool room = false;
  for (int i = 0; i < 100 && !room; ++i) {
    room = served(open_from("127.0.0.1"));
    if (!room) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(room);
}

// One address holding idle keep-alive connections up to the overall cap
// does not keep another address out: the newcomer gets the place of its
// oldest idle connection. Past half the cap, kept-alive connections wait
// only busy_idle_timeout for their next request.
TEST(LanListener, OnePeersIdleConnectionsGiveWayToAnotherPeer) {
  ListenerLimits limits;
  limits.max_connections = 48;
  limits.max_connections_per_peer = 48;
  limits.idle_timeout = 60s;
  limits.busy_idle_timeout = 300ms;
  const std::uint16_t port = free_port();
  Listener listener(loopback(port), test_router(std::make_shared<Probe>()), limits);
  ASSERT_TRUE(listener.wait_until_up());
  Client client;
  PeerSockets sockets(client, port);
  auto& held = sockets.held;
  const auto served = [&](tcp::socket& socket) { return sockets.served(socket); };
  const auto open_from = [&](std::string_view from) -> tcp::socket& { return sockets.open_from(from); };
  ASSERT_TRUE(served(open_from("127.0.0.1")));
  // Idle connections that were never used fill the rest of the cap.
  for (std::size_t i = 1; i < limits.max_connections; ++i) open_from("127.0.0.1");
  EXPECT_FALSE(served(open_from("127.0.0.1")));  // its own cap
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(served(open_from("127.0.0.2")));
  }
  // Their places were the oldest idle ones of the other peer.
  EXPECT_TRUE(client.read_until_closed(*held[0], 5s).has_value());
  EXPECT_TRUE(client.read_until_closed(*held[2], 5s).has_value());
  // Past half the cap a connection kept alive waits only briefly.
  ASSERT_TRUE(served(*held[10]));
  EXPECT_TRUE(client.read_until_closed(*held[10], 5s).has_value());
}

// Whether the listener on `listener_port` has read everything `client`
// sent so far: its end of the connection, in this process's TCP table, has
// nothing in its receive queue.
bool all_read_by_listener(std::uint16_t listener_port, const tcp::socket& client) {
  const tcp::endpoint from = client.local_endpoint();
  const auto bytes = from.address().to_v4().to_bytes();
  char peer[32];
  std::snprintf(peer, sizeof peer, "%02X%02X%02X%02X:%04X", bytes[3], bytes[2], bytes[1], bytes[0], from.port());
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (remote != peer || std::stoul(local.substr(local.find(':') + 1), nullptr, 16) != listener_port) continue;
    return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16) == 0;
  }
  return false;
}

// At the cap, the place a newcomer gets is one that is no work yet: a head
// on its way before a connection waiting for one, then the peer holding
// the most, then the oldest; never an answer under way, even the oldest.
TEST(LanListener, AHeadOnItsWayGivesWayFirstAndAnAnswerUnderWayNever) {
  auto probe = std::make_shared<Probe>();
  ListenerLimits limits;
  limits.max_connections = 6;
  limits.max_connections_per_peer = 6;
  const std::uint16_t port = free_port();
  Listener listener(loopback(port), test_router(probe), limits);
  OpenAtEnd release{probe->held_release};
  ASSERT_TRUE(listener.wait_until_up());
  Client client;
  PeerSockets sockets(client, port);
  const auto served = [&](tcp::socket& socket) { return sockets.served(socket); };
  const auto open_from = [&](std::string_view from) -> tcp::socket& { return sockets.open_from(from); };

  // 127.0.0.1: an answer under way (its oldest), then two that sent nothing.
  tcp::socket& answering = open_from("127.0.0.1");
  ASSERT_TRUE(client.send(answering, "GET /held HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(client.run(probe->held_entered.wait()).value_or(false));
  tcp::socket& waiting = open_from("127.0.0.1");
  tcp::socket& waiting_too = open_from("127.0.0.1");
  // 127.0.0.2: two heads on their way. Once the second piece of each is
  // read, the listener is reading the head itself.
  tcp::socket& heading = open_from("127.0.0.2");
  tcp::socket& heading_too = open_from("127.0.0.2");
  for (const char* piece : {"GET /peer HTTP/1.1\r\n", "Host: x\r\n"}) {
    for (tcp::socket* socket : {&heading, &heading_too}) {
      ASSERT_TRUE(client.send(*socket, piece));
      ASSERT_TRUE(test_support::eventually([&] { return all_read_by_listener(port, *socket); }));
    }
  }
  tcp::socket& other = open_from("127.0.0.3");

  // Each newcomer's fair share is one place: both heads go first, though
  // 127.0.0.1 holds more and is older...
  EXPECT_TRUE(served(open_from("127.0.0.4")));
  EXPECT_TRUE(client.closed_by_peer(heading));
  EXPECT_TRUE(served(open_from("127.0.0.5")));
  EXPECT_TRUE(client.closed_by_peer(heading_too));
  // ...then the oldest waiting connection of the peer holding the most.
  EXPECT_TRUE(served(open_from("127.0.0.6")));
  EXPECT_TRUE(client.closed_by_peer(waiting));
  EXPECT_TRUE(served(waiting_too));
  EXPECT_TRUE(served(other));
  probe->held_release.open();
  const auto answer = client.read_response(answering);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body(), "done");
}

// What the head alone decides is answered before "100 Continue" and before
// the body is read; the connection closes after the answer.
TEST(LanListener, AnswersFromTheHeadWithoutReadingTheBody) {
  auto probe = std::make_shared<Probe>();
  const std::uint16_t port = free_port();
  Listener listener(loopback(port), test_router(probe));
  ASSERT_TRUE(listener.wait_until_up());
  struct Case {
    std::string target;
    std::string extra;
    std::string status_line;
    std::string body;
  };
  for (const Case& c : {Case{"/nowhere", "", "HTTP/1.1 404 Not Found\r\n", ""},
                        Case{"/peer", "", "HTTP/1.1 405 Method Not Allowed\r\n", ""},
                        Case{"/guarded", "X-Refuse: 1\r\n", "HTTP/1.1 403 Forbidden\r\n", "refused"}}) {
    SCOPED_TRACE(c.target);
    Client client;
    tcp::socket socket(client.io());
    ASSERT_EQ(client.connect(socket, port), boost::system::error_code());
    ASSERT_TRUE(client.send(socket, "POST " + c.target + " HTTP/1.1\r\nHost: x\r\n" + c.extra +
                                        "Expect: 100-continue\r\nContent-Length: 2097152\r\n\r\n"));
    const auto received = client.read_until_closed(socket);
    ASSERT_TRUE(received.has_value());
    EXPECT_TRUE(received->starts_with(c.status_line)) << *received;
    EXPECT_EQ(received->find("100 Continue"), std::string::npos) << *received;
    EXPECT_NE(lower(*received).find("connection: close"), std::string::npos) << *received;
    EXPECT_TRUE(received->ends_with("\r\n\r\n" + c.body)) << *received;
  }
  EXPECT_EQ(probe->guarded_calls.load(), 0);

  // A head the check lets through gets its "100 Continue" and its handler.
  const auto result = curl({"-v", "-H", "Expect: 100-continue", "--data-binary", "hello", listener.url("/guarded")});
  EXPECT_NE(lower(result.output).find("http/1.1 100 continue"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("size=5"), std::string::npos) << result.output;
  EXPECT_EQ(probe->guarded_calls.load(), 1);
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server::http
