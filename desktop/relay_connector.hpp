#pragma once

#include <memory>
#include <string>

#include "desktop/remote_connector.hpp"
#include "server/relay/session.hpp"

// The host manager's connector in the program: each attempt builds a relay
// runtime of its own and runs one relay session on it (server/relay), at the
// address QUILLET_RELAY_URL names, else the build's default relay, proving
// the host's secret from the settings folder (relay_host_secret.hpp) unless
// the options bring one.
namespace quillet::desktop {

class RelayConnector final : public RemoteConnector {
 public:
  // `options`: the session's deadline and the tunnel's bounds and
  // keep-alive; the defaults are the program's, tests shorten them.
  explicit RelayConnector(server::relay::SessionOptions options = {}) : options_(options) {}

  // Registers `server` under `host_name`; when the runtime cannot be built
  // the note is "remote runtime: " and the reason, with no connection.
  RemoteAttempt connect(std::shared_ptr<server::ServerState> server, std::string host_name,
                        std::function<void()> tunnel_ended) override;

 private:
  const server::relay::SessionOptions options_;
};

}  // namespace quillet::desktop
