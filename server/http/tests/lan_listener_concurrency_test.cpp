#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "server/http/lan_listener.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/in_process.hpp"
#include "tests/support/log_capture.hpp"
#include "server/runtime/one_shot.hpp"
#include "server/runtime/asio.hpp"

namespace quillet::server::http {
namespace {
namespace QUILLET_SOURCE_ID {

namespace bhttp = boost::beast::http;
using runtime::make_shutdown_channel;
using runtime::OneShot;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;


class ThreadPool {
 public:
  explicit ThreadPool(int threads) : guard_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ThreadPool() {
    guard_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Several clients, each on a keep-alive connection of its own, against a
// listener on `server`; then a shutdown while they sit idle, which must end
// the listener. Idle keep-alive connections are the ones a shutdown closes
// itself, so a connection it misses keeps the listener from ever finishing.
void serve_clients_then_shut_down(ThreadPool& server) {
  constexpr int kClients = 12;
  constexpr int kRequests = 15;
  std::uint16_t port = 0;
  {
    asio::io_context io;
    port = tcp::acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)).local_endpoint().port();
  }
  RouterBuilder builder;
  builder.get("/echo/:n", [](Request request, RouteParams params) -> asio::awaitable<Response> {
    co_return Response::with_body(
        200, "text/plain", *params.raw("n") + "@" + std::to_string(request.peer ? request.peer->port() : 0));
  });

  test_support::LogCapture log;
  auto [sender, signal] = make_shutdown_channel();
  auto served =
      asio::co_spawn(server.io(),
                     serve_lan(builder.build(), tcp::endpoint(asio::ip::address_v4::loopback(), port),
                               std::move(signal), "Lan"),
                     asio::use_future);
  for (int i = 0; i < 500 && log.events(core::log::Level::Info, "quillet_server").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }

  std::atomic<int> good{0};
  OneShot all_done;
  std::atomic<int> finished{0};
  // Declared after what its coroutines use, so its threads stop first.
  ThreadPool clients(3);
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  for (int c = 0; c < kClients; ++c) {
    auto socket = std::make_shared<tcp::socket>(asio::make_strand(clients.io()));
    sockets.push_back(socket);
    asio::co_spawn(
        socket->get_executor(),
        [&, socket, port]() -> asio::awaitable<void> {
          auto [connect_error] =
              co_await socket->async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), kAwait);
          boost::beast::flat_buffer buffer;
          const std::string my_port = std::to_string(socket->local_endpoint().port());
          for (int r = 0; r < kRequests && !connect_error; ++r) {
            const std::string text = "GET /echo/" + std::to_string(r) + " HTTP/1.1\r\nHost: x\r\n\r\n";
            auto [write_error, written] = co_await asio::async_write(*socket, asio::buffer(text), kAwait);
            if (write_error) break;
            bhttp::response<bhttp::string_body> response;
            auto [read_error, read] = co_await bhttp::async_read(*socket, buffer, response, kAwait);
            if (read_error) break;
            if (response.body() == std::to_string(r) + "@" + my_port) ++good;
          }
          if (++finished == kClients) all_done.fire();
        },
        asio::detached);
  }
  auto done = asio::co_spawn(clients.io(), all_done.wait(), asio::use_future);
  ASSERT_EQ(done.wait_for(test_support::kWaitLimit), std::future_status::ready);
  EXPECT_EQ(good.load(), kClients * kRequests);

  // The clients keep their sockets open: only the shutdown can end these
  // connections.
  sender.send();
  ASSERT_EQ(served.wait_for(test_support::kWaitLimit), std::future_status::ready);
  EXPECT_TRUE(served.get().has_value());
}

TEST(LanListenerConcurrency, ManyKeepAliveClientsThenShutdown) {
  ThreadPool server(4);
  serve_clients_then_shut_down(server);
}

// Listener after listener on one pool: a connection that a shutdown fails to
// see as idle shows up in few lifetimes rather than one in many runs.
TEST(LanListenerConcurrency, EveryShutdownEndsItsListener) {
  ThreadPool server(4);
  for (int round = 0; round < 10 && !HasFatalFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    serve_clients_then_shut_down(server);
  }
}

// Waiters on many executors, fired from a thread of no executor at all.
TEST(LanListenerConcurrency, OneShotWakesWaitersEverywhere) {
  ThreadPool a(2);
  ThreadPool b(2);
  OneShot event;
  std::vector<std::future<bool>> waits;
  for (int i = 0; i < 40; ++i) {
    auto executor = asio::make_strand(i % 2 == 0 ? a.io() : b.io());
    waits.push_back(asio::co_spawn(executor, event.wait(), asio::use_future));
  }
  std::thread([&] { event.fire(); }).join();
  for (auto& wait : waits) {
    ASSERT_EQ(wait.wait_for(test_support::kWaitLimit), std::future_status::ready);
    EXPECT_TRUE(wait.get());
  }
  // A wait that begins after the event completes at once.
  EXPECT_TRUE(asio::co_spawn(a.io(), event.wait(), asio::use_future).get());
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server::http
