#include "desktop/join/download.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "core/creation_mask.hpp"
#include "core/file_descriptor.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "desktop/join/http_client.hpp"
#include "desktop/join/texts.hpp"
#include "desktop/join/url_encoding.hpp"

namespace quillet::desktop::join {

namespace {

// A downloaded file's mode before the user's mask: readable by others, as
// what a browser saves is.
constexpr mode_t kDownloadMode = 0644;

std::string system_error_text(int error) { return std::system_category().message(error); }

// Makes `folder` and the folders above it that are missing, each with the
// mode the user's own mask gives it (a Downloads folder is theirs like any
// other they make). 0, or the system's error.
int make_folder_for_others(const std::filesystem::path& folder) {
  std::filesystem::path made;
  for (const auto& part : folder) {
    made /= part;
    if (::mkdir(made.c_str(), 0777) == 0) {
      if (!core::apply_starting_mask_at(AT_FDCWD, made.c_str(), 0777)) return errno;
    } else if (errno != EEXIST) {
      return errno;
    }
  }
  return 0;
}

// A full disk says so in the user's words: the transfer stops there and the
// staged file goes with it.
std::string write_error_text(int error) {
  return error == ENOSPC || error == EDQUOT ? std::string(kDiskFull) : system_error_text(error);
}

std::optional<std::string> home_variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value || !core::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool exists_in(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found;
}

// The body on its way to disk: an unnamed file in the target folder where
// the file system offers one, else a hidden temporary name that goes away
// with the object unless the file was placed.
class StagedFile {
 public:
  static std::expected<StagedFile, std::string> create(const std::filesystem::path& folder) {
    StagedFile staged;
    staged.folder_ = folder;
    // A download is the user's file in their Downloads folder: its mode is
    // the one their own mask gives, whatever this program's is.
    staged.fd_ = core::FileDescriptor(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kDownloadMode));
    if (staged.fd_) return std::move(staged).with_starting_mask();
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::unexpected(system_error_text(errno));
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::array<std::byte, 8> random{};
      core::random_bytes(random);
      std::string name = ".quillet-download-";
      for (const auto byte : random) name += "0123456789abcdef"[static_cast<unsigned>(byte) & 0xF];
      const auto candidate = folder / (name + ".part");
      staged.fd_ = core::FileDescriptor(::open(candidate.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, kDownloadMode));
      if (staged.fd_) {
        staged.temporary_ = candidate;
        return std::move(staged).with_starting_mask();
      }
      if (errno != EEXIST) return std::unexpected(system_error_text(errno));
    }
    return std::unexpected(system_error_text(EEXIST));
  }

  // Itself, its mode set from the mask the program was started with.
  std::expected<StagedFile, std::string> with_starting_mask() && {
    if (!core::apply_starting_mask(fd_.get(), kDownloadMode)) return std::unexpected(system_error_text(errno));
    return std::move(*this);
  }

  StagedFile(StagedFile&& other) noexcept
      : folder_(std::move(other.folder_)), fd_(std::move(other.fd_)), temporary_(std::exchange(other.temporary_, {})) {}
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile() {
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
  }

  // Writes the piece whole; false with `error` set when the disk refuses.
  bool write(std::string_view piece) {
    while (!piece.empty()) {
      const ssize_t wrote = ::write(fd_.get(), piece.data(), piece.size());
      if (wrote < 0) {
        if (errno == EINTR) continue;
        error = write_error_text(errno);
        return false;
      }
      piece.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
  }

  // Flushes the file and gives it the first free name of `name`, never
  // replacing a file that exists, even one made a moment ago by someone else.
  std::expected<std::filesystem::path, std::string> place(const std::string& name) {
    if (::fsync(fd_.get()) != 0) return std::unexpected(write_error_text(errno));
    for (int attempt = 0; attempt <= kMaxNameNumber + 1; ++attempt) {
      const auto target = free_download_name(folder_, name);
      if (!target) return std::unexpected(std::string(kNoFreeName));
      const int placed = link_to(*target);
      if (placed == 0) return *target;
      if (placed != EEXIST) return std::unexpected(system_error_text(placed));
    }
    return std::unexpected(std::string(kNoFreeName));
  }

  std::string error;

 private:
  StagedFile() = default;

  // 0, or the errno of the failure (EEXIST when the name is taken).
  int link_to(const std::filesystem::path& target) {
    if (temporary_.empty()) {
      const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
      return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
    }
    if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      temporary_.clear();
      return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // No RENAME_NOREPLACE here: an exclusive link, then the temporary name goes.
    if (::link(temporary_.c_str(), target.c_str()) != 0) return errno;
    ::unlink(temporary_.c_str());
    temporary_.clear();
    return 0;
  }

  std::filesystem::path folder_;
  core::FileDescriptor fd_;
  std::filesystem::path temporary_;
};

}  // namespace

std::string clean_file_name(std::string_view requested) {
  if (const auto cut = requested.find_last_of("/\\"); cut != std::string_view::npos) {
    requested.remove_prefix(cut + 1);
  }
  std::string name(core::trim_white_space(requested));
  for (char& c : name) {
    if (c == '\0') c = '_';
  }
  if (name.empty() || name == "." || name == "..") return std::string(kFallbackFileName);
  return name;
}

std::optional<std::filesystem::path> free_download_name(const std::filesystem::path& folder,
                                                        const std::string& name) {
  if (!exists_in(folder / name)) return folder / name;
  const auto dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
  for (int n = 1; n <= kMaxNameNumber; ++n) {
    auto candidate = folder / (stem + " (" + std::to_string(n) + ")" + extension);
    if (!exists_in(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> downloads_folder() {
  auto home = home_variable("HOME");
  if (!home) home = home_variable("USERPROFILE");
  if (!home) return std::nullopt;
  return std::filesystem::path(*home) / std::string(kDownloadsFolder);
}

std::expected<std::string, std::string> download_file(const std::string& base, const std::string& share,
                                                      const std::string& token, const std::string& path,
                                                      const std::string& filename, const RevealFile& reveal) {
  HttpRequest request;
  request.url = trim_trailing_slashes(base) + "/api/v1/shares/" + path_segment(share) +
                "/files/download?path=" + encode_query_value(path);
  request.headers = bearer_header(token);
  request.timeout = kDownloadTimeout;

  // Where the body goes is settled once the head is known to be a success,
  // so that a failing status is reported before anything touches the disk.
  std::optional<StagedFile> staged;
  std::optional<std::string> setup_error;
  const HttpSink sink{
      [&](long status) {
        if (!is_success(status)) return false;
        const auto folder = downloads_folder();
        if (!folder) {
          setup_error = std::string(kNoHomeFolder);
          return false;
        }
        if (const int error = make_folder_for_others(*folder); error != 0) {
          setup_error = system_error_text(error);
          return false;
        }
        auto file = StagedFile::create(*folder);
        if (!file) {
          setup_error = std::move(file.error());
          return false;
        }
        staged.emplace(std::move(*file));
        return true;
      },
      [&](std::string_view piece) { return staged->write(piece); }};

  const auto answer = http_exchange(request, &sink);
  if (setup_error) return std::unexpected(std::move(*setup_error));
  if (!answer) {
    if (answer.error().kind != HttpFailure::Body) return std::unexpected(std::string(kReachToDownload));
    if (staged && !staged->error.empty()) return std::unexpected(staged->error);
    return std::unexpected(answer.error().text);
  }
  if (!is_success(answer->status)) return std::unexpected(with_status(kDownloadStatus, answer->status));
  if (!staged) return std::unexpected(std::string(kReachToDownload));
  auto placed = staged->place(clean_file_name(filename));
  if (!placed) return std::unexpected(std::move(placed.error()));
  if (reveal) reveal(*placed);
  return core::lossy_utf8(placed->string());
}

}  // namespace quillet::desktop::join
