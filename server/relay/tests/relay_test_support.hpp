#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/tests/config_test_support.hpp"
#include "server/relay/registration.hpp"
#include "tests/support/relay_peer.hpp"

// What the relay tests share: a runtime of a few threads, an environment
// variable set for one test, and frame helpers over the peer's events.
namespace quillet::server::relay::testing {

namespace asio = boost::asio;
using test_support::RelayPeer;

// A runtime of its own for the code under test; joined when dropped.
class Runtime {
 public:
  explicit Runtime(int threads = 2);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  // Runs `task` on the runtime and waits for its result.
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }
  // relay_connect on a strand of the runtime.
  std::expected<RegisteredTunnel, ConnectFailure> connect(
      const std::string& address, const std::string& host_name = "Office PC",
      const std::string& slug = "office-pc-abc",
      std::chrono::steady_clock::duration deadline = std::chrono::seconds(10));

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

using core::testing_support::ScopedEnv;

// A "frame" event of `kind` and `id` (any id when nullopt).
std::optional<RelayPeer::Event> wait_frame(RelayPeer& peer, std::uint8_t kind,
                                           std::optional<std::uint32_t> id = std::nullopt,
                                           std::chrono::milliseconds timeout = RelayPeer::kWait);

// The frames (kind, id, payload) the peer has received so far, after
// waiting `settle` for more.
struct SeenFrame {
  std::uint8_t kind;
  std::uint32_t id;
  std::string payload;
  friend bool operator==(const SeenFrame&, const SeenFrame&) = default;
};
std::vector<SeenFrame> frames_seen(RelayPeer& peer, std::chrono::milliseconds settle);

}  // namespace quillet::server::relay::testing
