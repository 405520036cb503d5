#pragma once

#include <expected>
#include <memory>
#include <string>

#include "server/relay/session.hpp"
#include "server/server_state.hpp"

// One remote-access attempt with a runtime of its own, for callers that
// belong to no runtime (the host manager's remote thread): `open` builds the
// runtime, runs connect_remote on it to completion while the calling thread
// waits, and hands back the outcome together with the runtime that runs its
// tunnel. Destroying the connection releases the link (the tunnel's reader,
// then its writer, are aborted), then waits for the runtime's threads, which
// end once the tunnel's last task has; so it must not be destroyed on one of
// those threads, nor on any other runtime's thread.
namespace quillet::server::relay {

class RemoteConnection {
 public:
  // Worker threads of the runtime.
  static constexpr unsigned kDefaultThreads = 2;

  // Fails only when the runtime cannot be built (no thread could start);
  // the text is the system's reason.
  static std::expected<RemoteConnection, std::string> open(std::shared_ptr<ServerState> server,
                                                           std::string host_name, SessionOptions options = {},
                                                           unsigned threads = kDefaultThreads);

  RemoteConnection(RemoteConnection&& other) noexcept;
  RemoteConnection& operator=(RemoteConnection&&) = delete;
  RemoteConnection(const RemoteConnection&) = delete;
  RemoteConnection& operator=(const RemoteConnection&) = delete;
  ~RemoteConnection();

  const RemoteOutcome& outcome() const { return outcome_; }
  const std::string& public_url() const { return outcome_.public_url; }
  const std::string& note() const { return outcome_.note; }
  // True while the attempt's tunnel is up (false for a failed attempt).
  bool tunnel_live() const { return outcome_.link && outcome_.link->tunnel_live(); }

 private:
  struct Runtime;
  RemoteConnection(std::unique_ptr<Runtime> runtime, RemoteOutcome outcome);

  std::unique_ptr<Runtime> runtime_;
  RemoteOutcome outcome_;
};

}  // namespace quillet::server::relay
