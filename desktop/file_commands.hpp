#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/file_descriptor.hpp"
#include "core/json_record.hpp"
#include "desktop/command_table.hpp"

// The owner's commands on the files of a share: a folder's entries, a
// file's full path, a text file's content, opening a file with its default
// application, and a share's size. All but share_stats work on the running
// host's shares, opening the page's relative path beneath the share's root
// by descriptor; their file work runs on the command's own thread.
namespace quillet::desktop {

class HostManager;

// One entry of a shared folder.
struct DirEntry {
  std::string name;
  std::string type;  // "folder" for a directory that is not a link, else "file"
  std::uint64_t size = 0;
  std::optional<std::string> modified_at;  // RFC 3339 UTC; null when unknown

  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

struct ShareStats {
  std::uint64_t items = 0;
  std::uint64_t bytes = 0;

  friend bool operator==(const ShareStats&, const ShareStats&) = default;
};

std::expected<ShareStats, std::string> share_stats(CommandContext& context, std::string share_id);
std::expected<std::vector<DirEntry>, std::string> list_dir(CommandContext& context, std::string share_id,
                                                           std::string path);
std::expected<std::string, std::string> file_path(CommandContext& context, std::string share_id,
                                                  std::string path);
std::expected<std::string, std::string> read_text_file(CommandContext& context, std::string share_id,
                                                       std::string path);
std::expected<void, std::string> open_external(CommandContext& context, std::string share_id,
                                               std::string path);

// A regular file of a running host's share, found beneath the share's root
// under the host manager lock: its descriptor (O_PATH), where it lies (no
// link on the way), and the share's root joined with the page's path.
struct SharedFile {
  core::FileDescriptor entry;
  std::filesystem::path path;
  std::filesystem::path named;
};
// Errors, in this order: "host is not running", "unknown share", the core's
// path errors, "not a file".
std::expected<SharedFile, std::string> open_shared_file(HostManager& manager, std::string_view share_id,
                                                        std::string_view path);

// "file://" and the absolute path, each byte but the unreserved ones and
// "/" percent-encoded.
std::string file_uri(const std::filesystem::path& path);

}  // namespace quillet::desktop

template <>
struct quillet::core::JsonRecord<quillet::desktop::DirEntry> {
  using T = quillet::desktop::DirEntry;
  static constexpr std::string_view name = "DirEntry";
  static constexpr auto members = std::tuple{member("name", &T::name), member("type", &T::type),
                                             member("size", &T::size), member("modifiedAt", &T::modified_at)};
};

template <>
struct quillet::core::JsonRecord<quillet::desktop::ShareStats> {
  using T = quillet::desktop::ShareStats;
  static constexpr std::string_view name = "ShareStats";
  static constexpr auto members = std::tuple{member("items", &T::items), member("bytes", &T::bytes)};
};
