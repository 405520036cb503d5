#include "core/paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "core/file_descriptor.hpp"
#include "core/rfc3339.hpp"
#include "core/text.hpp"

namespace quillet::core {

namespace fs = std::filesystem;

namespace {

std::unexpected<CoreError> escape() { return std::unexpected(CoreError::path_escape()); }

}  // namespace

std::expected<std::vector<std::string_view>, CoreError> share_path_names(std::string_view relative) {
  // The file system would cut the name at a NUL and open something else.
  if (relative.find('\0') != std::string_view::npos) return escape();
  std::vector<std::string_view> names;
  std::size_t pos = 0;
  while (pos < relative.size()) {
    while (pos < relative.size() && is_path_separator(relative[pos])) ++pos;
    std::size_t end = pos;
    while (end < relative.size() && !is_path_separator(relative[end])) ++end;
    if (end == pos) break;
    const std::string_view name = relative.substr(pos, end - pos);
    pos = end;
    if (name == ".") continue;
    if (name == "..") {
      if (names.empty()) return escape();
      names.pop_back();
      continue;
    }
    names.push_back(name);
  }
  return names;
}

namespace {

// True when `inner` is `root` or lies beneath it. Whole components are
// compared, so ".../Photos2" is not inside ".../Photos".
bool is_within(const fs::path& inner, const fs::path& root) {
  return std::mismatch(root.begin(), root.end(), inner.begin(), inner.end()).first == root.end();
}

// Finds the nearest ancestor of `joined` (itself included) that exists and
// checks that, with every link resolved, it lies inside `root`. What lies
// below that ancestor does not exist and so cannot redirect anything.
//
// Other programs may create or remove names while this runs: a name that
// appears between the two looks is looked at again, and one that vanishes
// before it is resolved starts the search over, so neither reads as an escape.
std::expected<void, CoreError> check_contained(const fs::path& root, const fs::path& joined) {
  // Bounds the looking again, should names keep coming and going.
  constexpr int kAttempts = 8;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    fs::path probe = joined;
    for (;;) {
      struct stat info {};
      if (::stat(probe.c_str(), &info) == 0) break;
      if (::lstat(probe.c_str(), &info) == 0) {
        // Created just now: look again.
        if (!S_ISLNK(info.st_mode) && ++attempt < kAttempts) continue;
        // The name is a link whose target does not exist (or loops).
        // Creating a file or folder through it would write wherever it
        // points, so refuse it rather than treating it as absent.
        return escape();
      }
      fs::path parent = probe.parent_path();
      if (parent.empty() || parent == probe) return escape();
      probe = std::move(parent);
    }
    std::error_code ec;
    const fs::path canonical = fs::canonical(probe, ec);
    if (ec == std::errc::no_such_file_or_directory) continue;
    if (ec || !is_within(canonical, root)) return escape();
    return {};
  }
  return escape();
}

}  // namespace

std::string_view trim_path_separators(std::string_view path) {
  while (!path.empty() && is_path_separator(path.front())) path.remove_prefix(1);
  while (!path.empty() && is_path_separator(path.back())) path.remove_suffix(1);
  return path;
}

std::expected<fs::path, CoreError> resolve_in_share(const fs::path& root, std::string_view relative) {
  auto names = share_path_names(relative);
  if (!names) return std::unexpected(std::move(names.error()));
  fs::path joined = root;
  for (std::string_view name : *names) joined /= name;
  if (auto contained = check_contained(root, joined); !contained) {
    return std::unexpected(std::move(contained.error()));
  }
  return joined;
}

std::expected<fs::path, CoreError> resolve_existing_in_share(const fs::path& root,
                                                             std::string_view relative) {
  auto resolved = resolve_in_share(root, relative);
  if (!resolved) return resolved;
  struct stat info {};
  if (::stat(resolved->c_str(), &info) != 0) return std::unexpected(CoreError::not_found());
  return resolved;
}

std::expected<std::vector<FileEntry>, CoreError> list_directory(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(CoreError::from_errno(errno));
  const FileDescriptor owned(fd);
  return list_directory(owned.get());
}

std::expected<std::vector<FileEntry>, CoreError> list_directory(int folder) {
  struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  // The stream takes a descriptor of its own, so that the caller's stays
  // open and at its place.
  const int own = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return std::unexpected(CoreError::from_errno(errno));
  const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(own));
  if (!dir) {
    const int error = errno;
    ::close(own);
    return std::unexpected(CoreError::from_errno(error));
  }
  ::rewinddir(dir.get());
  const int dir_fd = ::dirfd(dir.get());

  struct Listed {
    FileEntry entry;
    std::string sort_key;
  };
  std::vector<Listed> listed;
  for (;;) {
    errno = 0;
    const dirent* raw = ::readdir(dir.get());
    if (raw == nullptr) {
      if (errno != 0) return std::unexpected(CoreError::from_errno(errno));
      break;
    }
    const std::string_view raw_name = raw->d_name;
    if (raw_name == "." || raw_name == "..") continue;
    struct stat info {};
    if (::fstatat(dir_fd, raw->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(CoreError::from_errno(errno));
    }
    FileEntry entry;
    entry.name = lossy_utf8(raw_name);
    entry.is_dir = S_ISDIR(info.st_mode);
    entry.size = entry.is_dir ? 0 : static_cast<std::uint64_t>(info.st_size);
    entry.modified = format_rfc3339(UnixTime{static_cast<std::int64_t>(info.st_mtim.tv_sec),
                                             static_cast<std::uint32_t>(info.st_mtim.tv_nsec)});
    std::string sort_key = to_lower(entry.name);
    listed.push_back({std::move(entry), std::move(sort_key)});
  }

  // std::string compares through char_traits<char>, which orders bytes as
  // unsigned values: for UTF-8 that is code-point order.
  std::ranges::stable_sort(listed, [](const Listed& a, const Listed& b) {
    if (a.entry.is_dir != b.entry.is_dir) return a.entry.is_dir;
    return a.sort_key < b.sort_key;
  });
  std::vector<FileEntry> entries;
  entries.reserve(listed.size());
  for (Listed& item : listed) entries.push_back(std::move(item.entry));
  return entries;
}

}  // namespace quillet::core
