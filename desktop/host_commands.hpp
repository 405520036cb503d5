#pragma once

#include <expected>
#include <string>

#include "desktop/command_table.hpp"
#include "desktop/host_status.hpp"

// The host's lifecycle commands; each runs its HostManager method.
namespace quillet::desktop {

std::expected<HostStatus, std::string> host_status(CommandContext& context);
std::expected<HostStatus, std::string> start_host(CommandContext& context);
std::expected<HostStatus, std::string> stop_host(CommandContext& context);
std::expected<HostStatus, std::string> reconnect_remote(CommandContext& context);

}  // namespace quillet::desktop
