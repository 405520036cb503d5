#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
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
#include <thread>

#include "server/http/extract.hpp"
#include "server/http/lan_listener.hpp"
#include "server/http/one_shot.hpp"
#include "server/http/request_records.hpp"
#include "server/http/tests/test_support.hpp"

namespace quillet::server::http {
namespace {

namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using core::log::Level;
using namespace std::chrono_literals;
using ServeResult = std::expected<void, std::error_code>;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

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
      .post("/json",
            [](Request request, RouteParams) -> asio::awaitable<Response> {
              auto code = read_json_body<AdminCode>(request);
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
  explicit Listener(tcp::endpoint address, Router router = test_router(std::make_shared<Probe>()))
      : address_(address), guard_(io_.get_executor()) {
    auto [sender, signal] = make_shutdown_channel();
    sender_.emplace(std::move(sender));
    result_ = asio::co_spawn(io_, serve_lan(std::move(router), address, std::move(signal), "Lan"),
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
  const testing::LogCapture& log() const { return log_; }
  std::uint16_t port() const { return address_.port(); }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(address_.port()) + std::string(path);
  }

 private:
  testing::LogCapture log_;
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

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lan-listener-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(std::string_view name, std::size_t size) const {
    const auto path = path_ / name;
    std::ofstream(path, std::ios::binary) << std::string(size, 'b');
    return path.string();
  }

 private:
  std::filesystem::path path_;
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

TEST_F(LanServing, BodiesAreCappedAndTheOverflowFlagged) {
  const TempDir dir;
  struct Case {
    std::size_t size;
    std::string expected;
  };
  for (const Case& c : {Case{kBodyLimit, "size=2097152|200"}, Case{kBodyLimit + 1, "over|413"},
                        Case{3'000'000, "over|413"}, Case{20'000'000, "over|413"}}) {
    SCOPED_TRACE(c.size);
    const std::string file = dir.file("body-" + std::to_string(c.size), c.size);
    const auto result = curl({"--data-binary", "@" + file, "-w", "|%{http_code}", listener_.url("/upload")});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(result.output, c.expected);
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

TEST(LanListener, GivesUpAfterThirtyRetries) {
  const std::uint16_t port = free_port();
  asio::io_context io;
  tcp::acceptor holder(io, loopback(port));
  Listener listener(loopback(port));
  const auto start = std::chrono::steady_clock::now();
  const auto result = listener.result_within(10s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().value(), EADDRINUSE) << result->error().message();
  EXPECT_GE(took, 2900ms);
  EXPECT_EQ(listener.log().events(Level::Warn, "quillet_server").size(), 1u);
  const auto errors = listener.log().events(Level::Error, "quillet_server");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "failed to bind listener: " + result->error().message());
  EXPECT_TRUE(listener.log().events(Level::Info, "quillet_server").empty());
}

TEST(LanListener, OtherBindErrorsAreNotRetried) {
  // A documentation address: not one of this machine's, and binding it sends nothing.
  Listener listener(tcp::endpoint(asio::ip::make_address("192.0.2.1"), free_port()));
  const auto result = listener.result_within(2s);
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

}  // namespace
}  // namespace quillet::server::http
