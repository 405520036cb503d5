#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace quillet::core {

// Turns a client's relative path ("/" and "\" both separate) into a path under
// `root`, which must be absolute and canonical. The result is `root` joined
// with the normalised components, links left as written; the entry need not
// exist. Anything that would land outside the share — "..", a link leading
// out, a dangling link, a vanished root, a NUL byte — is PathEscape.
std::expected<std::filesystem::path, CoreError> resolve_in_share(const std::filesystem::path& root,
                                                                 std::string_view relative);

// As resolve_in_share, and the entry must exist (links followed): NotFound
// otherwise.
std::expected<std::filesystem::path, CoreError> resolve_existing_in_share(const std::filesystem::path& root,
                                                                          std::string_view relative);

// One entry of a folder listing, from the entry's own metadata (links are not
// followed, so a link to a folder has is_dir false).
struct FileEntry {
  std::string name;                     // last component, lossy UTF-8
  std::optional<std::string> modified;  // RFC 3339 UTC; absent outside years 0..9999
  std::uint64_t size = 0;               // 0 for folders
  bool is_dir = false;

  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// Lists `folder` (no "." or ".."): folders first, then by the lower-case form
// of the name compared as UTF-8 bytes; equal names keep the file system's
// order. Any failure to open the folder or read an entry is Io.
std::expected<std::vector<FileEntry>, CoreError> list_directory(const std::filesystem::path& folder);

}  // namespace quillet::core
