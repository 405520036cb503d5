#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "server/relay/host_key.hpp"

// The host's secret towards relays: 32 random bytes made once and kept in
// the settings folder, readable by the user alone. With it a relay keeps
// the host's public URL for the host alone, across dropped tunnels and
// restarts of the relay (server/relay/host_key.hpp says what a relay sees
// of it).
namespace quillet::desktop {

inline constexpr std::string_view kRelayHostSecretFile = "relay-host-secret";

// The secret in `folder`/relay-host-secret, made (mode 0600, the folder
// 0700) when there is none. A file that holds anything but a secret is
// never replaced: the error says so, and the host registers without one.
std::expected<server::relay::HostSecret, std::string> relay_host_secret(const std::filesystem::path& folder);

}  // namespace quillet::desktop
