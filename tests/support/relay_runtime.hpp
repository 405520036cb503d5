#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/relay/registration.hpp"
#include "tests/support/patient_options.hpp"

// A runtime of a few threads for the code of the relay tunnel under test.
// Only for binaries that link quillet_server_relay.
namespace quillet::test_support {

class RelayRuntime {
 public:
  explicit RelayRuntime(int threads = 2) : io_(threads), work_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~RelayRuntime() {
    work_.reset();
    for (auto& thread : threads_) thread.join();
  }
  RelayRuntime(const RelayRuntime&) = delete;
  RelayRuntime& operator=(const RelayRuntime&) = delete;

  boost::asio::io_context& io() { return io_; }
  // Runs `task` on the runtime and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
  }
  // relay_connect on a strand of the runtime, by default with a deadline
  // longer than the test.
  std::expected<server::relay::RegisteredTunnel, server::relay::ConnectFailure> connect(
      const std::string& address, const std::string& host_name = "Office PC",
      const std::string& slug = "office-pc-abc",
      std::chrono::steady_clock::duration deadline = kLongerThanAnyTest,
      std::optional<server::relay::HostSecret> host_secret = std::nullopt) {
    return boost::asio::co_spawn(boost::asio::make_strand(io_),
                                 server::relay::relay_connect(address, host_name, slug,
                                                              std::chrono::steady_clock::now() + deadline,
                                                              host_secret),
                                 boost::asio::use_future)
        .get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace quillet::test_support
