#pragma once

#include <functional>
#include <memory>
#include <string>

#include "server/server_state.hpp"

// Where remote access plugs into the host manager: one relay attempt for a
// running host, run to completion on a thread of the host manager that
// belongs to no runtime.
namespace quillet::desktop {

// What an attempt leaves running: the attempt's own runtime and, when the
// relay registered the host, the link whose tasks carry the tunnel on it.
// Destroying it first aborts the link's tasks (which closes the tunnel) and
// then shuts the runtime down, waiting for its threads; so it must never be
// destroyed on one of that runtime's own threads. The host manager releases
// it on its remote or release threads, outside its lock.
class RemoteConnection {
 public:
  virtual ~RemoteConnection() = default;
  // True while the link's tunnel is still open: a link is present and its
  // reader has not ended. False for an attempt that failed.
  virtual bool tunnel_live() const = 0;
};

// The outcome of one attempt.
struct RemoteAttempt {
  std::string public_url;  // the relay's public URL; empty when the attempt failed
  std::string note;        // remote access in words, shown as the remote note
  // The runtime of the attempt with its link (if any). Absent only when the
  // attempt could not build its runtime (the note then reads
  // "remote runtime: …"): the host keeps the connection it had.
  std::unique_ptr<RemoteConnection> connection;
};

class RemoteConnector {
 public:
  virtual ~RemoteConnector() = default;
  // Runs one relay attempt for `server`, registered under `host_name`, to
  // completion on the calling thread, a thread that belongs to no runtime.
  // Never fails: every failure is a note. May run on several threads at once.
  // `tunnel_ended` is called once, on a thread of the attempt's runtime, when
  // a registered tunnel ends for any reason (the relay closed it, a read or
  // write failed, the relay went silent, or the connection was released);
  // it may come before connect returns. It must not release the connection.
  virtual RemoteAttempt connect(std::shared_ptr<server::ServerState> server, std::string host_name,
                                std::function<void()> tunnel_ended) = 0;
};

}  // namespace quillet::desktop
