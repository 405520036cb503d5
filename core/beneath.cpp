#include "core/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <deque>
#include <memory>
#include <vector>

#include "core/paths.hpp"

namespace quillet::core {

namespace fs = std::filesystem;

namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

std::unexpected<CoreError> lookup_failure(int error) {
  switch (error) {
    case ELOOP:  // too many links, or a loop
      return std::unexpected(CoreError::path_escape());
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:  // no entry can have such a name
      return std::unexpected(CoreError::not_found());
    default:
      return std::unexpected(CoreError::from_errno(error));
  }
}

std::string fd_path(int fd);

// Puts the names of a link's `text` in front of what is still to walk, "."
// and empty ones left out (".." kept: it goes back along the walk).
void prepend_names(std::deque<std::string>& pending, std::string_view text) {
  std::vector<std::string> names;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t end = std::min(text.find('/', pos), text.size());
    const std::string_view name = text.substr(pos, end - pos);
    if (!name.empty() && name != ".") names.emplace_back(name);
    pos = end + 1;
  }
  pending.insert(pending.begin(), names.begin(), names.end());
}

// The walk beneath the root, by hand: each name is opened in the folder
// before it without following links (O_NOFOLLOW), a link met on the way is
// read and its target walked in its place, and ".." goes back to the folder
// walked before, never above the root. Every folder on the way is held open,
// so a folder swapped for a link after it was entered changes nothing, and
// nothing is ever looked up by a path text that could lead elsewhere.
// (openat2's RESOLVE_BENEATH would refuse absolute links that stay inside
// the share, which must keep working.)
std::expected<FileDescriptor, CoreError> open_names(int root, const std::vector<std::string_view>& names,
                                                    std::size_t count, int flags) {
  std::vector<FileDescriptor> walked;
  walked.emplace_back(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!walked.back()) return std::unexpected(CoreError::from_errno(errno));
  std::deque<std::string> pending(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(count));
  int links = 0;
  const int final_flags = flags | O_NOFOLLOW | O_CLOEXEC | ((flags & O_PATH) != 0 ? 0 : O_NOCTTY);
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == "..") {
      if (walked.size() == 1) return std::unexpected(CoreError::path_escape());
      walked.pop_back();
      continue;
    }
    const int folder = walked.back().get();
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return lookup_failure(errno);
    if (S_ISLNK(info.st_mode)) {
      if (++links > kMaxLinks) return lookup_failure(ELOOP);
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(folder, name.c_str(), target.data(), target.size());
      if (n < 0) {
        if (errno != EINVAL) return lookup_failure(errno);
        pending.push_front(name);  // no longer a link: look again
        continue;
      }
      target.resize(static_cast<std::size_t>(n));
      if (!target.empty() && target.front() == '/') {
        // An absolute link counts when it names a place inside the share.
        const fs::path relative = fs::path(target).lexically_normal().lexically_relative(fd_path(root));
        if (relative.empty() || *relative.begin() == "..") return std::unexpected(CoreError::path_escape());
        walked.resize(1);
        prepend_names(pending, relative.native());
      } else {
        prepend_names(pending, target);
      }
      continue;
    }
    const bool last = pending.empty();
    const int fd =
        ::openat(folder, name.c_str(), last ? final_flags : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // Swapped since it was looked at, perhaps swapped back already: a
      // name seen as no link that O_NOFOLLOW finds a link (ELOOP), or seen
      // as a folder that O_DIRECTORY finds none (ENOTDIR). Look again.
      const int error = errno;
      if (error == ELOOP || (error == ENOTDIR && S_ISDIR(info.st_mode))) {
        // A name that keeps changing under the walk is refused as a loop.
        if (++links > kMaxLinks) return lookup_failure(ELOOP);
        pending.push_front(name);
        continue;
      }
      return lookup_failure(error);
    }
    FileDescriptor opened(fd);
    // With O_PATH a link opens as itself: swapped in meanwhile, look again.
    if (last && (final_flags & O_PATH) != 0 && ::fstat(fd, &info) == 0 && S_ISLNK(info.st_mode)) {
      if (++links > kMaxLinks) return lookup_failure(ELOOP);
      pending.push_front(name);
      continue;
    }
    if (last) return opened;
    walked.push_back(std::move(opened));
  }
  // The walk ended on a folder it holds (the root, or after ".."): opened
  // anew with the flags asked for.
  const int fd = ::openat(walked.back().get(), ".", final_flags & ~O_NOFOLLOW);
  if (fd < 0) return lookup_failure(errno);
  return FileDescriptor(fd);
}

std::string fd_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n < 0) return {};
  target.resize(static_cast<std::size_t>(n));
  return target;
}

bool remove_contents(int folder);

// Removes one entry of `folder`, entering it only when it is a real folder.
bool remove_one(int folder, const char* name) {
  if (::unlinkat(folder, name, 0) == 0) return true;
  if (errno != EISDIR && errno != EPERM) return false;
  const int child = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (child < 0) return false;
  const FileDescriptor owned(child);
  if (!remove_contents(owned.get())) return false;
  return ::unlinkat(folder, name, AT_REMOVEDIR) == 0;
}

bool remove_contents(int folder) {
  struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  const int own = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return false;
  const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(own));
  if (!dir) {
    ::close(own);
    return false;
  }
  // Names are gathered first: removing while reading may skip entries.
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* raw = ::readdir(dir.get());
    if (raw == nullptr) {
      if (errno != 0) return false;
      break;
    }
    const std::string_view name = raw->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  for (const std::string& name : names) {
    if (!remove_one(folder, name.c_str()) && errno != ENOENT) return false;
  }
  return true;
}

}  // namespace

std::expected<FileDescriptor, CoreError> open_share_root(const fs::path& root) {
  const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // A root that is gone (removed, or its drive unmounted) holds nothing
    // any more; that is not an attack on it.
    if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(CoreError::not_found());
    if (errno == ELOOP) return std::unexpected(CoreError::path_escape());
    return std::unexpected(CoreError::from_errno(errno));
  }
  return FileDescriptor(fd);
}

std::expected<FileDescriptor, CoreError> open_beneath(int root, std::string_view relative, int flags) {
  auto names = share_path_names(relative);
  if (!names) return std::unexpected(std::move(names.error()));
  return open_names(root, *names, names->size(), flags);
}

std::optional<FileDescriptor> open_beneath_cached(const fs::path& root, std::string_view relative, int flags) {
  const auto names = share_path_names(relative);
  if (!names || names->empty()) return std::nullopt;
  std::string joined;
  for (const std::string_view name : *names) {
    if (!joined.empty()) joined += '/';
    joined += name;
  }
  const auto open2 = [](int at, const char* path, std::uint64_t open_flags, std::uint64_t resolve) {
    open_how how{};
    how.flags = open_flags | O_CLOEXEC;
    how.resolve = resolve | RESOLVE_CACHED;
    return FileDescriptor(static_cast<int>(::syscall(SYS_openat2, at, path, &how, sizeof how)));
  };
  const FileDescriptor root_fd = open2(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY, 0);
  if (!root_fd) return std::nullopt;
  FileDescriptor file = open2(root_fd.get(), joined.c_str(), static_cast<std::uint64_t>(flags) | O_NOCTTY,
                              RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
  if (!file) return std::nullopt;
  return file;
}

std::expected<EntryInFolder, CoreError> open_parent_beneath(int root, std::string_view relative) {
  auto names = share_path_names(relative);
  if (!names) return std::unexpected(std::move(names.error()));
  const std::size_t parents = names->empty() ? 0 : names->size() - 1;
  auto folder = open_names(root, *names, parents, O_PATH | O_DIRECTORY);
  if (!folder) {
    // A folder to put something in that is not there is a failed change,
    // as the change itself would have found.
    if (folder.error().kind() == CoreError::Kind::NotFound) {
      return std::unexpected(CoreError::from_errno(ENOENT));
    }
    return std::unexpected(std::move(folder.error()));
  }
  return EntryInFolder{std::move(*folder), names->empty() ? std::string() : std::string(names->back())};
}

bool same_file(int a, int b) {
  struct stat first {};
  struct stat second {};
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

std::expected<fs::path, CoreError> place_below_root(int root, int folder) {
  const fs::path root_path = fd_path(root);
  const fs::path folder_path = fd_path(folder);
  if (root_path.empty() || folder_path.empty()) return std::unexpected(CoreError::from_errno(EIO));
  fs::path relative = folder_path.lexically_relative(root_path);
  if (relative.empty() || *relative.begin() == "..") return std::unexpected(CoreError::path_escape());
  if (relative == ".") relative.clear();
  return relative;
}

bool link_stays_beneath(const fs::path& root_path, const fs::path& place, std::string_view target) {
  if (target.empty()) return false;
  const fs::path text(target);
  const fs::path landing = (text.is_absolute() ? text : root_path / place / text).lexically_normal();
  const fs::path relative = landing.lexically_relative(root_path);
  return !relative.empty() && *relative.begin() != "..";
}

std::expected<void, CoreError> remove_tree_at(int folder, const std::string& name) {
  if (!remove_one(folder, name.c_str())) return std::unexpected(CoreError::from_errno(errno));
  return {};
}

}  // namespace quillet::core
