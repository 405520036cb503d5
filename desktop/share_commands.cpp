/*
 * Each change to the shares or the host's name is written as a callback that edits a core::Config,
 * while HostManager::change_settings does the loading, saving and restarting around it. The four
 * share commands go through change_shares; set_host_name calls the manager itself because it
 * answers with a status rather than a list. The two listing commands use static members of
 * HostManager and ignore their context. Errors are plain texts carried in std::expected.
 */
#include "desktop/share_commands.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "core/text.hpp"
#include "desktop/host_manager.hpp"
#include "desktop/texts.hpp"

namespace quillet::desktop {

namespace {

using Change = std::function<std::expected<void, std::string>(core::Config&)>;

// One share change, answered with the share list of the saved record.
std::expected<std::vector<ShareView>, std::string> change_shares(HostManager& manager, const Change& change) {
  // Adopt sets the share commands apart from set_host_name, which passes Leave: a change to one
  // share has to find a legacy single folder as an entry of the list.
  auto saved = manager.change_settings(LegacyFolder::Adopt, change);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return share_views(core::effective_shares(saved->config));
}

// Revokes the share's devices on the state the host serves next, with the
// share's events, all under the host manager lock so that a pending restart
// cannot carry the state over halfway through. Nothing on a stopped host.
void disconnect_share(HostManager& manager, const std::string& id, const std::string& name) {
  manager.with_serving_state([&](const std::shared_ptr<server::ServerState>& state) {
    if (!state) return;
    // The share's own event comes first, then one for each device that revoke_share returns. A
    // share with two devices gives three events: one disconnection and two removals.
    state->record_activity(kDisconnectedKind, kHostDevice, id, name);
    for (const std::string& device : state->revoke_share(id)) {
      state->record_activity(kDeviceRemovedKind, device, id, name);
    }
  });
}

// Whether `folder` (canonical) is the folder of a saved share: each saved
// path as it resolves now, or as saved when it no longer resolves.
bool already_shared(const core::Config& config, const std::filesystem::path& folder) {
  for (const core::ShareConfig& share : core::effective_shares(config)) {
    // The error_code form does not throw, so one share whose folder is gone cannot stop the check
    // of the others. If a share is saved as a link to /data, it resolves to /data and matches a
    // new share of /data. Whole paths are compared, so a folder inside a shared one is no match.
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(share.path, error);
    if ((error ? share.path : resolved) == folder) return true;
  }
  return false;
}

}  // namespace

// Taking the list by value lets the match be moved out of it; a caller that passes a named list
// pays for a copy and keeps its own list intact.
std::optional<core::ShareConfig> take_share_by_id(std::vector<core::ShareConfig> shares,
                                                  std::string_view id) {
  for (core::ShareConfig& share : shares) {
    if (share.id == id) return std::move(share);
  }
  return std::nullopt;
}

std::vector<ShareView> missing_share_views(const std::vector<core::ShareConfig>& shares) {
  std::vector<ShareView> missing;
  for (const core::ShareConfig& share : shares) {
    if (share_folder_missing(share)) missing.push_back(share_view(share));
  }
  return missing;
}

std::expected<std::vector<ShareView>, std::string> list_shares(CommandContext& /*context*/) {
  return HostManager::list_shares();
}

std::expected<std::vector<ShareView>, std::string> missing_shares(CommandContext& /*context*/) {
  auto loaded = HostManager::load_settings();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return missing_share_views(core::effective_shares(loaded->config));
}

std::expected<std::vector<ShareView>, std::string> add_share(CommandContext& context, NewShare share) {
  // The folder is looked up once the settings have loaded, so that settings
  // that cannot be read say so first.
  return change_shares(context.manager, [&](core::Config& config) -> std::expected<void, std::string> {
    std::error_code error;
    // canonical follows links and fails when the path does not exist. The duplicate check and the
    // new entry both use the resolved path, while the error text shows the path as it was given.
    const std::filesystem::path folder = std::filesystem::canonical(share.path, error);
    if (error) return std::unexpected(std::string(kFolderNotFound) + share.path);
    if (already_shared(config, folder)) return std::unexpected(std::string(kFolderAlreadyShared));
    core::ShareConfig entry = core::new_share_config(folder, share.name);
    // An empty password counts as no password, the rule set_share_password follows too, so neither
    // command stores an empty one.
    if (share.password && !share.password->empty()) entry.password = share.password;
    entry.scope = share.remote ? core::ShareMode::Remote : core::ShareMode::Local;
    entry.read_only = share.read_only;
    core::add_share_config(config, std::move(entry));
    return {};
  });
}

std::expected<std::vector<ShareView>, std::string> remove_share(CommandContext& context, std::string id) {
  return change_shares(context.manager, [&](core::Config& config) -> std::expected<void, std::string> {
    // The name has to be read before the entry is removed, because the events carry it. An id that
    // no share has gives an empty name, and the revocation and removal still run with that id.
    const auto removed = take_share_by_id(core::effective_shares(config), id);
    disconnect_share(context.manager, id, removed ? removed->name : std::string());
    core::remove_share_config(config, id);
    return {};
  });
}

std::expected<std::vector<ShareView>, std::string> set_share_scope(CommandContext& context, std::string id,
                                                                   bool remote) {
  return change_shares(context.manager, [&](core::Config& config) -> std::expected<void, std::string> {
    // An unknown id is no error here: the callback leaves the share entries alone and reports
    // success.
    if (core::ShareConfig* share = core::find_share(config, id)) {
      share->scope = remote ? core::ShareMode::Remote : core::ShareMode::Local;
    }
    return {};
  });
}

std::expected<std::vector<ShareView>, std::string> set_share_password(CommandContext& context,
                                                                      std::string share_id,
                                                                      std::string password) {
  return change_shares(context.manager, [&](core::Config& config) -> std::expected<void, std::string> {
    if (core::ShareConfig* share = core::find_share(config, share_id)) {
      // An empty text clears the password, so this one command both sets and removes it.
      share->password = password.empty() ? std::nullopt : std::optional<std::string>(password);
    }
    return {};
  });
}

std::expected<HostStatus, std::string> set_host_name(CommandContext& context, std::string name) {
  const std::string trimmed(core::trim_white_space(name));
  // A name that trims to nothing is refused here, before change_settings is called, so the record
  // and a running host stay as they are.
  if (trimmed.empty()) return std::unexpected(std::string(kDeviceNameEmpty));
  auto saved = context.manager.change_settings(LegacyFolder::Leave,
                                               [&](core::Config& config) -> std::expected<void, std::string> {
                                                 config.host_name = trimmed;
                                                 return {};
                                               });
  if (!saved) return std::unexpected(std::move(saved.error()));
  return context.manager.status();
}

}  // namespace quillet::desktop
