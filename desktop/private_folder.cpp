#include "desktop/private_folder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace quillet::desktop {

bool create_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    std::filesystem::create_directories(folder.parent_path(), ec);
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return std::filesystem::is_directory(folder, ec);
}

}  // namespace quillet::desktop
