#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/config.hpp"
#include "core/version.hpp"
#include "server/server_state.hpp"

// The fixed facts a server state is built with, as tests make them.
namespace quillet::test_support {

// The host PIN of make_info().
inline constexpr std::string_view kPin = "123456";

// A device on the LAN, as the server state's per-peer budgets and caps
// count it.
inline const server::PeerKey kPeer{"192.168.1.20"};

// Host "host", a fixed device id, the program's version, PIN kPin.
inline server::ServerInfo make_info(bool pairing_required = true) {
  return server::ServerInfo{"host", "00000000-0000-4000-8000-000000000000", std::string(core::kVersion),
                            std::string(kPin), pairing_required};
}

// A share named and slugged `name` under /srv (which need not exist).
inline server::Share make_share(std::string id, std::string name, core::ShareMode scope = core::ShareMode::Local,
                                bool read_only = false, std::optional<std::string> password = std::nullopt) {
  return server::Share{std::move(id),       name,  name,     std::filesystem::path("/srv") / name,
                       std::move(password), scope, read_only};
}

}  // namespace quillet::test_support
