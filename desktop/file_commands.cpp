#include "desktop/file_commands.hpp"

#include <sys/stat.h>

#include <utility>

#include "core/config.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "desktop/host_manager.hpp"
#include "desktop/join/url_encoding.hpp"
#include "desktop/pairing_link.hpp"
#include "desktop/share_tree_stats.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/text_preview.hpp"
#include "desktop/texts.hpp"

namespace quillet::desktop {

namespace fs = std::filesystem;

namespace {

// Holds for as long as the host manager lock is held.
std::expected<const server::Share*, std::string> running_share(const RunningHost* host,
                                                               std::string_view share_id) {
  if (!host) return std::unexpected(std::string(kHostNotRunning));
  const server::Share* share = host->server->share(share_id);
  if (!share) return std::unexpected(std::string(kUnknownShare));
  return share;
}

// The page's relative path inside the running host's share; host lock held.
std::expected<fs::path, std::string> resolve_locked(const RunningHost* host, std::string_view share_id,
                                                    std::string_view path) {
  auto share = running_share(host, share_id);
  if (!share) return std::unexpected(std::move(share.error()));
  auto resolved = core::resolve_existing_in_share((*share)->root, path);
  if (!resolved) return std::unexpected(resolved.error().message());
  return std::move(*resolved);
}

// The kind of what `path` names, links followed.
bool is_kind(const fs::path& path, mode_t kind) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && (info.st_mode & S_IFMT) == kind;
}

}  // namespace

std::expected<fs::path, std::string> resolve_file(HostManager& manager, std::string_view share_id,
                                                  std::string_view path) {
  return manager.with_running([&](const RunningHost* host) -> std::expected<fs::path, std::string> {
    auto resolved = resolve_locked(host, share_id, path);
    if (!resolved) return resolved;
    if (!is_kind(*resolved, S_IFREG)) return std::unexpected(std::string(kNotAFile));
    return resolved;
  });
}

std::string file_uri(const fs::path& path) {
  std::string uri = "file://";
  for (const fs::path& part : path.relative_path()) uri += "/" + join::encode_query_value(part.native());
  return uri;
}

std::expected<ShareStats, std::string> share_stats(CommandContext& /*context*/, std::string share_id) {
  auto loaded = HostManager::load_settings();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  for (const core::ShareConfig& share : core::effective_shares(loaded->config)) {
    if (share.id != share_id) continue;
    const TreeStats stats = share_tree_stats(share.path);
    return ShareStats{stats.items, stats.bytes};
  }
  return std::unexpected(std::string(kUnknownShare));
}

std::expected<std::vector<DirEntry>, std::string> list_dir(CommandContext& context, std::string share_id,
                                                           std::string path) {
  // The lock stays held through the listing, so the share's root cannot go
  // away with a restart meanwhile.
  return context.manager.with_running(
      [&](const RunningHost* host) -> std::expected<std::vector<DirEntry>, std::string> {
        auto folder = resolve_locked(host, share_id, path);
        if (!folder) return std::unexpected(std::move(folder.error()));
        if (!is_kind(*folder, S_IFDIR)) return std::unexpected(std::string(kNotADirectory));
        auto listed = core::list_directory(*folder);
        if (!listed) return std::unexpected(listed.error().message());
        std::vector<DirEntry> entries;
        entries.reserve(listed->size());
        for (core::FileEntry& entry : *listed) {
          entries.push_back({std::move(entry.name), std::string(entry.is_dir ? kFolderEntry : kFileEntry),
                             entry.size, std::move(entry.modified)});
        }
        return entries;
      });
}

std::expected<std::string, std::string> file_path(CommandContext& context, std::string share_id,
                                                  std::string path) {
  auto resolved = resolve_file(context.manager, share_id, path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return core::lossy_utf8(resolved->native());
}

std::expected<std::string, std::string> read_text_file(CommandContext& context, std::string share_id,
                                                       std::string path) {
  auto resolved = resolve_file(context.manager, share_id, path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // Read after the host manager lock is released.
  return read_text_preview(*resolved, kPreviewLimit);
}

std::expected<void, std::string> open_external(CommandContext& context, std::string share_id,
                                               std::string path) {
  auto resolved = resolve_file(context.manager, share_id, path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // Launched after the host manager lock is released; answers once the
  // launch request has gone out, without waiting for the application.
  return context.shell.open_uri(file_uri(*resolved));
}

}  // namespace quillet::desktop
