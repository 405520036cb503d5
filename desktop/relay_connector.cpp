/*
 * Runs one relay attempt and hands its outcome to the host manager as a RemoteAttempt. Each
 * connect works on its own copy of the options, adds the tunnel callback and the host's secret,
 * opens the session and wraps it in a RelayConnection, whose owner thereby keeps the session.
 */
#include "desktop/relay_connector.hpp"

#include <utility>

#include "core/config_paths.hpp"
#include "core/log.hpp"
#include "desktop/relay_host_secret.hpp"
#include "desktop/texts.hpp"
#include "server/relay/remote_connection.hpp"

namespace quillet::desktop {

namespace {

// The relay session's runtime and link as the host manager's record holds them.
class RelayConnection final : public RemoteConnection {
 public:
  explicit RelayConnection(server::relay::RemoteConnection connection) : connection_(std::move(connection)) {}
  bool tunnel_live() const override { return connection_.tunnel_live(); }

 private:
  server::relay::RemoteConnection connection_;
};

// The host's secret from the settings folder; without one the host still
// registers, as a host that proves nothing.
std::optional<server::relay::HostSecret> host_secret() {
  // Either failure below is logged and yields no secret, so it never stops the attempt.
  const auto folder = core::config_dir();
  if (!folder) {
    core::log::warn(kHostLogTarget, std::string(kRelayWithoutSecretLog) + folder.error().message());
    return std::nullopt;
  }
  auto secret = relay_host_secret(*folder);
  if (!secret) {
    core::log::warn(kHostLogTarget, std::string(kRelayWithoutSecretLog) + secret.error());
    return std::nullopt;
  }
  return *secret;
}

}  // namespace

RemoteAttempt RelayConnector::connect(std::shared_ptr<server::ServerState> server, std::string host_name,
                                      std::function<void()> tunnel_ended) {
  // Attempts may run on several threads at once, so the callback and secret go into a copy and
  // options_ stays unchanged.
  server::relay::SessionOptions options = options_;
  options.tunnel.on_end = std::move(tunnel_ended);
  if (!options.host_secret) options.host_secret = host_secret();
  auto opened = server::relay::RemoteConnection::open(std::move(server), std::move(host_name), std::move(options));
  if (!opened) return RemoteAttempt{{}, std::string(kRemoteRuntimeFailed) + opened.error(), nullptr};
  // The URL and note are read before the next line moves the session away.
  RemoteAttempt attempt{opened->public_url(), opened->note(), nullptr};
  attempt.connection = std::make_unique<RelayConnection>(std::move(*opened));
  return attempt;
}

}  // namespace quillet::desktop
