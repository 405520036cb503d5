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

// "/" and "\" both separate the names of a path that a client sends.
inline bool is_path_separator(char c) { return c == '/' || c == '\\'; }

// `path` without the separators at its start and its end.
std::string_view trim_path_separators(std::string_view path);

// The client's text as a list of plain names: separators of either kind
// collapse (leading ones included), "." drops out and ".." takes back one
// name. Linux has no drive or device prefixes, so a name like "C:" is just a
// name. A ".." above the first name, or a NUL byte, is PathEscape.
std::expected<std::vector<std::string_view>, CoreError> share_path_names(std::string_view relative);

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
// As above, for a folder already open (a descriptor of its own is used, so
// `folder` stays as it is).
std::expected<std::vector<FileEntry>, CoreError> list_directory(int folder);

}  // namespace quillet::core
