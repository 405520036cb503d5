#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "server/relay/host_key.hpp"
#include "server/relay/limits.hpp"
#include "server/relay/tunnel.hpp"
#include "server/server_state.hpp"

// One remote-access attempt: choose the relay and the slug, register within
// the deadline, and on success start the tunnel's tasks.
namespace quillet::server::relay {

struct SessionOptions {
  std::chrono::steady_clock::duration deadline = kConnectDeadline;
  TunnelOptions tunnel;
  // The host's own secret; with it the relay binds the host's slug to it
  // (REGISTER carries the keys of host_key.hpp), without it the slug is
  // free for anyone once the tunnel closes.
  std::optional<HostSecret> host_secret;
};

// A registered tunnel's handle. Releasing it aborts the tunnel's reader and
// then its writer: the connection closes without a closing handshake, and
// requests still being served end at their next step.
class RelayLink {
 public:
  RelayLink(std::string public_url, Tunnel tunnel);
  RelayLink(RelayLink&& other) noexcept = default;
  // Releases this link's tunnel first.
  RelayLink& operator=(RelayLink&& other) noexcept;
  RelayLink(const RelayLink&) = delete;
  RelayLink& operator=(const RelayLink&) = delete;
  ~RelayLink();

  const std::string& public_url() const { return public_url_; }
  // False once the relay or the network has closed the tunnel, or the relay
  // has been silent past the silence limit.
  bool tunnel_live() const { return tunnel_.live(); }
  // Frames waiting to be sent (bounded by the queue's size).
  std::size_t queued_frames() const { return tunnel_.queued_frames(); }

 private:
  std::string public_url_;
  Tunnel tunnel_;
};

struct RemoteOutcome {
  std::string public_url;         // empty unless registered
  std::string note;               // shown to the user as the remote note
  std::optional<RelayLink> link;  // present exactly when registered
};

// The attempt: never fails, every failure is an outcome ("relay did not
// respond (timed out)", or the registration's error text). The tunnel's
// tasks run on the executor that drives this coroutine and outlive it; the
// router they serve is build_router(server, Tunnel).
asio::awaitable<RemoteOutcome> connect_remote(std::shared_ptr<ServerState> server, std::string host_name,
                                              SessionOptions options = {});

}  // namespace quillet::server::relay
