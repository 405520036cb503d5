/*
 * Shows the owner the pairing requests, devices and activity of the running host and carries out
 * the decisions on requests. Each command passes a lambda to one of two helpers, which both go
 * through HostManager::with_running and differ only in their answer while the host is stopped.
 * Pairing and device records are turned into the page's own types inside that call.
 */
#include "desktop/owner_commands.hpp"

#include "core/rfc3339.hpp"
#include "desktop/host_manager.hpp"
#include "desktop/texts.hpp"

namespace quillet::desktop {

namespace {

// Runs `work` on the running host's server state under the host manager
// lock; "host is not running" while stopped.
template <class Work>
auto on_running_server(HostManager& manager, Work&& work)
    -> std::expected<decltype(work(std::declval<server::ServerState&>())), std::string> {
  // The lambda spells out its return type because its two returns differ: an error text and the
  // plain result of `work`.
  return manager.with_running(
      [&](const RunningHost* host)
          -> std::expected<decltype(work(std::declval<server::ServerState&>())), std::string> {
        if (!host) return std::unexpected(std::string(kHostNotRunning));
        return work(*host->server);
      });
}

// As on_running_server, with an empty list while stopped.
template <class Work>
auto list_of_running_server(HostManager& manager, Work&& work)
    -> std::expected<decltype(work(std::declval<server::ServerState&>())), std::string> {
  return manager.with_running(
      [&](const RunningHost* host) -> decltype(work(std::declval<server::ServerState&>())) {
        // The braces make an empty list, so the caller cannot tell a stopped host from one with
        // nothing to list.
        if (!host) return {};
        return work(*host->server);
      });
}

}  // namespace

std::expected<std::vector<PendingPair>, std::string> list_pending_pairs(CommandContext& context) {
  return list_of_running_server(context.manager, [](server::ServerState& server) {
    std::vector<PendingPair> pairs;
    for (server::PendingCode& pending : server.pending_codes()) {
      pairs.push_back({std::move(pending.code), std::move(pending.client_name)});
    }
    return pairs;
  });
}

std::expected<bool, std::string> approve_pair(CommandContext& context, std::string code) {
  return on_running_server(context.manager, [&](server::ServerState& server) {
    // The time is read inside the lambda, so it is taken only when a host is running and at the
    // moment of the approval.
    return server.approve_request(code, core::now_rfc3339());
  });
}

std::expected<bool, std::string> deny_pair(CommandContext& context, std::string code) {
  return on_running_server(context.manager,
                           [&](server::ServerState& server) { return server.deny_request(code); });
}

std::expected<std::vector<PairedDevice>, std::string> list_devices(CommandContext& context) {
  return list_of_running_server(context.manager, [](server::ServerState& server) {
    std::vector<PairedDevice> devices;
    for (server::PairedDevice& client : server.clients()) {
      // The values are matched by position to name, share, paired_at and read_only. The first
      // three are all strings, so a changed field order would still compile and mix them up.
      devices.push_back(
          {std::move(client.name), std::move(client.share), std::move(client.paired_at), client.read_only});
    }
    return devices;
  });
}

std::expected<std::vector<server::ActivityEvent>, std::string> list_activity(CommandContext& context) {
  return list_of_running_server(context.manager,
                                [](server::ServerState& server) { return server.recent_activity(); });
}

}  // namespace quillet::desktop
