#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include "server/http/router.hpp"
#include "server/relay/limits.hpp"
#include "server/relay/relay_socket.hpp"

// A registered tunnel at work: the reader gathers the relay's request
// frames and starts one serving task per complete request (or, for a route
// that reads its body as it arrives, at its head, and feeds it the body
// frame by frame: see TunnelBody), each serving task runs its request
// through the router and queues the response frames, and the writer, the
// connection's only writer, sends them. A keep-alive task pings the relay
// and closes a tunnel that has gone silent.
namespace quillet::server::relay {

struct TunnelOptions {
  std::size_t queue_frames = kOutgoingQueueFrames;
  std::size_t open_requests = kOpenRequests;
  std::chrono::steady_clock::duration whole_body_timeout = kWholeBodyTimeout;
  std::chrono::steady_clock::duration ping_interval = kPingInterval;
  std::chrono::steady_clock::duration silence_limit = kSilenceLimit;
  // Called once on the connection's strand when the reader has ended (the
  // tunnel is no longer live), whatever ended it.
  std::function<void()> on_end;
  // The relay said it sets kClientAddressHeader itself: requests keep it.
  bool client_address_from_relay = false;
};

// A handle on the running tasks; dropping it leaves them running.
class Tunnel {
 public:
  // Starts the reader, the writer and the keep-alive on the connection's
  // strand; serving tasks run on strands of `executor`. The tasks keep
  // what they share alive until they end.
  static Tunnel start(std::unique_ptr<RelaySocket> socket, http::Router router, asio::any_io_executor executor,
                      TunnelOptions options = {});

  // Stops the reader (the connection is closed at once, without a closing
  // handshake), then the writer (the queue is closed: what it holds is
  // dropped, and every serving task that waits for room or for the next
  // event of a stream ends). Any thread may call it.
  void abort();
  // True while the reader runs: the relay has neither closed the tunnel nor
  // gone silent, and nothing has aborted it.
  bool live() const;
  // Frames waiting for the writer.
  std::size_t queued_frames() const;

 struct State;

 private:
  explicit Tunnel(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quillet::server::relay
