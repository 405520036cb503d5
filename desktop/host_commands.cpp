/*
 * Passes the host's lifecycle commands on to the context's HostManager, which does the locking and
 * keeps the state. Errors come back unchanged; status and stop have none to give.
 */
#include "desktop/host_commands.hpp"

#include "desktop/host_manager.hpp"

namespace quillet::desktop {

std::expected<HostStatus, std::string> host_status(CommandContext& context) {
  return context.manager.status();
}

std::expected<HostStatus, std::string> start_host(CommandContext& context) {
  return context.manager.start_host();
}

std::expected<HostStatus, std::string> stop_host(CommandContext& context) { return context.manager.stop(); }

std::expected<HostStatus, std::string> reconnect_remote(CommandContext& context) {
  return context.manager.reconnect_remote();
}

}  // namespace quillet::desktop
