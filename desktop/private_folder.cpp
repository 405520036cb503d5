#include "desktop/private_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quillet::desktop {

namespace {

constexpr mode_t kPrivateMode = 0700;

// The folder itself, links not followed, when it is a folder of this user's.
bool own_folder(const std::filesystem::path& folder, struct stat& status) {
  return ::lstat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid();
}

// What an earlier version left in a folder open to others, closed to them:
// files and folders lose the group's and others' rights. Links are left as
// they are, and not followed. Nobody else can enter the folder by now.
void close_contents(const std::filesystem::path& folder) {
  std::error_code ec;
  for (auto entry = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && entry != std::filesystem::recursive_directory_iterator(); entry.increment(ec)) {
    struct stat status {};
    if (::lstat(entry->path().c_str(), &status) != 0 || S_ISLNK(status.st_mode)) continue;
    if ((status.st_mode & 077) != 0) ::chmod(entry->path().c_str(), status.st_mode & 07700);
  }
}

}  // namespace

bool create_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    std::filesystem::create_directories(folder.parent_path(), ec);
  }
  if (::mkdir(folder.c_str(), kPrivateMode) != 0 && errno != EEXIST) return false;
  return std::filesystem::is_directory(folder, ec);
}

bool is_private_folder(const std::filesystem::path& folder) {
  struct stat status {};
  return own_folder(folder, status) && (status.st_mode & 0777) == kPrivateMode;
}

bool make_private_folder(const std::filesystem::path& folder) {
  if (!create_private_folder(folder)) return false;
  struct stat status {};
  if (!own_folder(folder, status)) return false;
  if ((status.st_mode & 0777) == kPrivateMode) return true;
  if (::chmod(folder.c_str(), kPrivateMode) != 0) return false;
  close_contents(folder);
  return true;
}

}  // namespace quillet::desktop
