#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "server/http/limits.hpp"
#include "server/http/router.hpp"
#include "server/runtime/shutdown_signal.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/free_port.hpp"

// The LAN listener as a host runs it, for tests over real sockets.
namespace quillet::test_support {

// serve_lan of a router on a pool of two threads. Dropping it sends the
// shutdown, waits (up to 10 s) for the listener to end and joins the threads.
class LanServer {
 public:
  using Result = std::expected<void, std::error_code>;

  // On `address` (a free port on 127.0.0.1 unless given), with a shutdown
  // channel of its own.
  explicit LanServer(server::http::Router router,
                     std::optional<boost::asio::ip::tcp::endpoint> address = std::nullopt,
                     server::http::ListenerLimits limits = {});
  // With a shutdown signal of the test's own.
  LanServer(server::http::Router router, boost::asio::ip::tcp::endpoint address,
            server::runtime::ShutdownSignal signal);
  ~LanServer();
  LanServer(const LanServer&) = delete;
  LanServer& operator=(const LanServer&) = delete;

  // True once a connection to the port succeeds, within `limit`.
  bool wait_until_listening(std::chrono::milliseconds limit = kWaitLimit) const;
  // What serve_lan returned, once it has, within `limit`.
  std::optional<Result> result_within(std::chrono::milliseconds limit);
  // Sends the shutdown of its own channel.
  void shutdown();
  // Cancels serve_lan's coroutine.
  void cancel();

  std::uint16_t port() const { return address_.port(); }
  // "http://127.0.0.1:<port>" followed by `target`.
  std::string url(std::string_view target) const;

 private:
  void start(server::http::Router router, server::runtime::ShutdownSignal signal,
             server::http::ListenerLimits limits = {});

  boost::asio::ip::tcp::endpoint address_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::optional<server::runtime::ShutdownSender> sender_;
  boost::asio::cancellation_signal cancel_;
  std::future<Result> result_;
  std::array<std::thread, 2> threads_;
};

}  // namespace quillet::test_support
