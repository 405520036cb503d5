#include "desktop/share_tree_stats.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string_view>
#include <vector>

namespace quillet::desktop {

namespace {

namespace fs = std::filesystem;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// A folder of the walk. Folders below the root are opened without following
// a link in their last part, so one swapped for a link meanwhile is skipped.
Dir open_folder(const fs::path& path, bool follow) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return nullptr;
  Dir dir(::fdopendir(fd));
  if (!dir) ::close(fd);
  return dir;
}

enum class Kind { Link, Folder, Other, Unreadable };

// The entry's kind and length from its own metadata (links not followed,
// nothing opened); the type the enumeration reports spares the metadata
// call for links and folders.
Kind kind_of(int dir_fd, const dirent& entry, std::uint64_t& size) {
  if (entry.d_type == DT_LNK) return Kind::Link;
  if (entry.d_type == DT_DIR) return Kind::Folder;
  struct stat info {};
  if (::fstatat(dir_fd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return Kind::Unreadable;
  if (S_ISLNK(info.st_mode)) return Kind::Link;
  if (S_ISDIR(info.st_mode)) return Kind::Folder;
  size = static_cast<std::uint64_t>(info.st_size);
  return Kind::Other;
}

}  // namespace

TreeStats share_tree_stats(const fs::path& root) {
  TreeStats stats;
  std::vector<fs::path> folders{root};
  bool at_root = true;
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    const Dir dir = open_folder(folder, at_root);
    const bool counting_items = at_root;
    at_root = false;
    if (!dir) continue;
    const int dir_fd = ::dirfd(dir.get());
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::uint64_t size = 0;
      const Kind kind = kind_of(dir_fd, *entry, size);
      if (kind == Kind::Unreadable) continue;
      if (counting_items) ++stats.items;
      if (kind == Kind::Folder) {
        folders.push_back(folder / name);
      } else if (kind == Kind::Other) {
        stats.bytes += size;
      }
    }
  }
  return stats;
}

}  // namespace quillet::desktop
