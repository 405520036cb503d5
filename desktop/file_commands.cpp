#include "desktop/file_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

#include "core/beneath.hpp"
#include "core/config.hpp"
#include "core/error.hpp"
#include "core/file_descriptor.hpp"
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

// The page's relative path opened beneath the running host's share root
// (O_PATH): what it names is found once, by the kernel, and every later use
// goes through the descriptor, so a folder swapped for a link meanwhile is
// never followed out of the share. Host lock held.
std::expected<core::FileDescriptor, std::string> open_locked(const RunningHost* host, std::string_view share_id,
                                                             std::string_view path) {
  auto share = running_share(host, share_id);
  if (!share) return std::unexpected(std::move(share.error()));
  auto root = core::open_share_root((*share)->root);
  if (!root) return std::unexpected(root.error().message());
  auto opened = core::open_beneath(root->get(), path, O_PATH);
  if (!opened) return std::unexpected(opened.error().message());
  return std::move(*opened);
}

// The kind of what `entry` is open on.
bool is_kind(const core::FileDescriptor& entry, mode_t kind) {
  struct stat info {};
  return ::fstat(entry.get(), &info) == 0 && (info.st_mode & S_IFMT) == kind;
}

// A descriptor opened with O_PATH, opened again for `flags` through its own
// entry in /proc: no name is looked up again.
std::expected<core::FileDescriptor, std::string> reopen(const core::FileDescriptor& entry, int flags) {
  const std::string self = "/proc/self/fd/" + std::to_string(entry.get());
  core::FileDescriptor opened(::open(self.c_str(), flags | O_CLOEXEC));
  if (!opened) return std::unexpected(core::CoreError::from_errno(errno).message());
  return opened;
}

// Where the file open on `entry` lies now.
std::expected<fs::path, std::string> place_of(const core::FileDescriptor& entry) {
  std::error_code error;
  fs::path place = fs::read_symlink("/proc/self/fd/" + std::to_string(entry.get()), error);
  if (error) return std::unexpected(core::CoreError::io(error).message());
  return place;
}

}  // namespace

std::expected<SharedFile, std::string> open_shared_file(HostManager& manager, std::string_view share_id,
                                                        std::string_view path) {
  return manager.with_running([&](const RunningHost* host) -> std::expected<SharedFile, std::string> {
    auto entry = open_locked(host, share_id, path);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (!is_kind(*entry, S_IFREG)) return std::unexpected(std::string(kNotAFile));
    auto place = place_of(*entry);
    if (!place) return std::unexpected(std::move(place.error()));
    // The share is there: open_locked found it.
    auto named = core::resolve_in_share(host->server->share(share_id)->root, path);
    if (!named) return std::unexpected(named.error().message());
    return SharedFile{std::move(*entry), std::move(*place), std::move(*named)};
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
  auto folder = context.manager.with_running(
      [&](const RunningHost* host) -> std::expected<core::FileDescriptor, std::string> {
        auto entry = open_locked(host, share_id, path);
        if (!entry) return entry;
        if (!is_kind(*entry, S_IFDIR)) return std::unexpected(std::string(kNotADirectory));
        return reopen(*entry, O_RDONLY | O_DIRECTORY);
      });
  if (!folder) return std::unexpected(std::move(folder.error()));
  // Listed through the descriptor, after the host manager lock is released.
  auto listed = core::list_directory(folder->get());
  if (!listed) return std::unexpected(listed.error().message());
  std::vector<DirEntry> entries;
  entries.reserve(listed->size());
  for (core::FileEntry& entry : *listed) {
    entries.push_back({std::move(entry.name), std::string(entry.is_dir ? kFolderEntry : kFileEntry), entry.size,
                       std::move(entry.modified)});
  }
  return entries;
}

std::expected<std::string, std::string> file_path(CommandContext& context, std::string share_id,
                                                  std::string path) {
  auto file = open_shared_file(context.manager, share_id, path);
  if (!file) return std::unexpected(std::move(file.error()));
  return core::lossy_utf8(file->named.native());
}

std::expected<std::string, std::string> read_text_file(CommandContext& context, std::string share_id,
                                                       std::string path) {
  auto file = open_shared_file(context.manager, share_id, path);
  if (!file) return std::unexpected(std::move(file.error()));
  // Read through the descriptor after the host manager lock is released;
  // non-blocking, so that nothing in the file's place can hold the command.
  auto readable = reopen(file->entry, O_RDONLY | O_NONBLOCK);
  if (!readable) return std::unexpected(std::move(readable.error()));
  return read_text_preview(readable->get(), kPreviewLimit);
}

std::expected<void, std::string> open_external(CommandContext& context, std::string share_id,
                                               std::string path) {
  auto file = open_shared_file(context.manager, share_id, path);
  if (!file) return std::unexpected(std::move(file.error()));
  // The application is handed where the file found beneath the share lies
  // now, with no link on the way. Launched after the host manager lock is
  // released; answers once the launch request has gone out, without
  // waiting for the application.
  return context.shell.open_uri(file_uri(file->path));
}

}  // namespace quillet::desktop
