/*
 * Runs relay code on background threads while the calling test blocks for the result, and picks
 * frames out of the events the peer reports.
 */
#include "server/relay/tests/relay_test_support.hpp"

namespace quillet::server::relay::testing {

Runtime::Runtime(int threads) : io_(threads), work_(io_.get_executor()) {
  // The work guard already exists when the threads start, so run() does not return while the
  // context is idle.
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  // Must come before the joins: with the guard held, run() would never return and join() would
  // hang.
  work_.reset();
  for (auto& thread : threads_) thread.join();
}

std::expected<RegisteredTunnel, ConnectFailure> Runtime::connect(const std::string& address,
                                                                 const std::string& host_name,
                                                                 const std::string& slug,
                                                                 std::chrono::steady_clock::duration deadline) {
  // The strand keeps the attempt's steps from overlapping on the pool's threads. The caller blocks
  // in get(), so this must not be called from one of those threads.
  return asio::co_spawn(asio::make_strand(io_),
                        relay_connect(address, host_name, slug, std::chrono::steady_clock::now() + deadline),
                        asio::use_future)
      .get();
}

std::optional<RelayPeer::Event> wait_frame(RelayPeer& peer, std::uint8_t kind, std::optional<std::uint32_t> id,
                                           std::chrono::milliseconds timeout) {
  return peer.wait_for(
      [&](const RelayPeer::Event& event) {
        // A missing kind reads as -1, which no kind equals; a missing id reads as 0 and so matches
        // a request for id 0.
        return event.value("event", "") == "frame" && event.value("kind", -1) == kind &&
               (!id || event.value("id", std::uint64_t{0}) == *id);
      },
      timeout);
}

std::vector<SeenFrame> frames_seen(RelayPeer& peer, std::chrono::milliseconds settle) {
  std::vector<SeenFrame> seen;
  for (const auto& event : peer.drain(settle)) {
    if (event.value("event", "") != "frame") continue;
    seen.push_back({event.value("kind", std::uint8_t{0}), event.value("id", std::uint32_t{0}),
                    RelayPeer::payload(event)});
  }
  return seen;
}

}  // namespace quillet::server::relay::testing
