#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "desktop/command_table.hpp"
#include "desktop/host_status.hpp"
#include "desktop/new_share.hpp"

// The commands that list and change the shared folders and the host's name.
// Each change loads the whole settings record, turns a legacy single folder
// into an entry of the share list (the four share commands), changes the
// record, saves it, restarts a running host and answers from the saved
// record.
namespace quillet::desktop {

std::expected<std::vector<ShareView>, std::string> list_shares(CommandContext& context);
// The configured shares whose folder's metadata cannot be read (links
// followed); a folder replaced by a file is not missing.
std::expected<std::vector<ShareView>, std::string> missing_shares(CommandContext& context);
std::expected<std::vector<ShareView>, std::string> add_share(CommandContext& context, NewShare share);
// On a running host (or one whose restart is pending) records
// "disconnected" and one "device_removed" per revoked device before the
// save; on a stopped host records and revokes nothing.
std::expected<std::vector<ShareView>, std::string> remove_share(CommandContext& context, std::string id);
std::expected<std::vector<ShareView>, std::string> set_share_scope(CommandContext& context, std::string id,
                                                                   bool remote);
std::expected<std::vector<ShareView>, std::string> set_share_password(CommandContext& context,
                                                                      std::string share_id,
                                                                      std::string password);
// Answers the status read right after the restart was begun.
std::expected<HostStatus, std::string> set_host_name(CommandContext& context, std::string name);

// The first share whose id equals `id` byte for byte.
std::optional<core::ShareConfig> take_share_by_id(std::vector<core::ShareConfig> shares, std::string_view id);
// One view per share whose folder is missing, in order.
std::vector<ShareView> missing_share_views(const std::vector<core::ShareConfig>& shares);

}  // namespace quillet::desktop
