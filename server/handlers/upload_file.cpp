#include "server/handlers/upload_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <utility>

#include "core/codes.hpp"
#include "core/creation_mask.hpp"
#include "core/random.hpp"
#include "server/handlers/limits.hpp"

namespace quillet::server::handlers {

namespace {

using core::CoreError;
using core::FileDescriptor;

// Every name an upload can be stored under is valid UTF-8, and so is every
// path a client can send to any route: the 0xFF byte keeps this name out of
// their reach, and the random part apart from other uploads in flight.
std::string temporary_name() {
  std::array<std::byte, 16> random{};
  core::random_bytes(random);
  return ".quillet-upload-" + core::hex_encode(random) + "\xff.part";
}

std::unexpected<CoreError> errno_error() { return std::unexpected(CoreError::from_errno(errno)); }

// A new file's mode before the owner's mask.
constexpr mode_t kUploadMode = 0666;

}  // namespace

IncomingFile::IncomingFile(std::shared_ptr<const FileDescriptor> folder, std::string name, FileDescriptor fd,
                           std::optional<std::string> temporary, std::optional<Found> at_start)
    : folder_(std::move(folder)),
      name_(std::move(name)),
      fd_(std::move(fd)),
      temporary_(std::move(temporary)),
      at_start_(at_start) {}

IncomingFile::IncomingFile(IncomingFile&& other) noexcept
    : folder_(other.folder_),
      name_(std::move(other.name_)),
      fd_(std::move(other.fd_)),
      temporary_(std::exchange(other.temporary_, std::nullopt)),
      at_start_(other.at_start_),
      size_(other.size_),
      written_back_(other.written_back_) {}

IncomingFile::~IncomingFile() {
  if (temporary_) ::unlinkat(folder(), temporary_->c_str(), 0);
}

std::expected<IncomingFile, CoreError> IncomingFile::create(std::shared_ptr<const FileDescriptor> folder_fd,
                                                           std::string name) {
  const int folder = folder_fd->get();
  std::optional<Found> at_start;
  struct stat existing {};
  if (::fstatat(folder, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(existing.st_mode)) return std::unexpected(CoreError::path_escape());
    if (S_ISDIR(existing.st_mode)) return std::unexpected(CoreError::from_errno(EISDIR));
    at_start = Found{existing.st_dev, existing.st_ino};
  } else if (errno != ENOENT) {
    return errno_error();
  }

  // Where the file system offers one, a file of no name: should the process
  // die while it is written, nothing is left behind.
  // An upload is the owner's file like any other they make: its mode is the
  // one their own mask gives, whatever this program's is.
  const int unnamed = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, kUploadMode);
  if (unnamed >= 0) {
    FileDescriptor file(unnamed);
    if (!core::apply_starting_mask(file.get(), kUploadMode)) return errno_error();
    return IncomingFile(std::move(folder_fd), std::move(name), std::move(file), std::nullopt, at_start);
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno_error();
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    std::string candidate = temporary_name();
    const int fd =
        ::openat(folder, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kUploadMode);
    if (fd >= 0) {
      IncomingFile incoming(std::move(folder_fd), std::move(name), FileDescriptor(fd), std::move(candidate), at_start);
      if (!core::apply_starting_mask(incoming.fd_.get(), kUploadMode)) return errno_error();
      return incoming;
    }
    if (errno != EEXIST) return errno_error();
  }
  return std::unexpected(CoreError::from_errno(EEXIST));
}

std::expected<void, CoreError> IncomingFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    if (n == 0) return std::unexpected(CoreError::from_errno(EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::uint64_t>(n);
  }
  // The disk takes the file while it arrives, not all at once when it is
  // synced before taking its name: without this the page cache may hold a
  // whole large file until then, and the sync would wait for all of it. A
  // hint only (it waits for nothing); the sync reports what went wrong.
  if (size_ - written_back_ >= kUploadWritebackStride) {
    ::sync_file_range(fd_.get(), static_cast<off_t>(written_back_), static_cast<off_t>(size_ - written_back_),
                      SYNC_FILE_RANGE_WRITE);
    written_back_ = size_;
  }
  return {};
}

// Gives a file of no name its temporary name, so that a rename can put it
// in place of a file already there in one step.
std::expected<void, CoreError> IncomingFile::name_temporarily() {
  if (temporary_) return {};
  const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    std::string candidate = temporary_name();
    if (::linkat(AT_FDCWD, self.c_str(), folder(), candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      temporary_ = std::move(candidate);
      return {};
    }
    if (errno != EEXIST) return errno_error();
  }
  return std::unexpected(CoreError::from_errno(EEXIST));
}

// Takes a name that holds nothing, failing (EEXIST) rather than replacing
// whatever came to hold it since it was looked at.
std::expected<void, CoreError> IncomingFile::take_free_name() {
  if (!temporary_) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    if (::linkat(AT_FDCWD, self.c_str(), folder(), name_.c_str(), AT_SYMLINK_FOLLOW) != 0) return errno_error();
    return {};
  }
  if (::renameat2(folder(), temporary_->c_str(), folder(), name_.c_str(), RENAME_NOREPLACE) == 0) {
    temporary_.reset();
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS) return errno_error();
  // A file system without RENAME_NOREPLACE: a link never replaces either.
  if (::linkat(folder(), temporary_->c_str(), folder(), name_.c_str(), 0) != 0) return errno_error();
  ::unlinkat(folder(), temporary_->c_str(), 0);
  temporary_.reset();
  return {};
}

std::expected<void, CoreError> IncomingFile::place() {
  if (::fsync(fd_.get()) != 0) return errno_error();

  struct stat now {};
  if (::fstatat(folder(), name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return errno_error();
    return take_free_name();
  }
  // Right before the rename: a link at the final name is refused, whether
  // it leads out of the share or not; a file is replaced only when it is
  // the one that stood there when the upload began.
  if (S_ISLNK(now.st_mode)) return std::unexpected(CoreError::path_escape());
  if (!at_start_ || at_start_->device != now.st_dev || at_start_->inode != now.st_ino)
    return std::unexpected(CoreError::from_errno(EEXIST));
  if (S_ISREG(now.st_mode) && ::fchmod(fd_.get(), now.st_mode & 0777) != 0) return errno_error();
  if (auto named = name_temporarily(); !named) return named;
  if (::renameat(folder(), temporary_->c_str(), folder(), name_.c_str()) != 0) return errno_error();
  temporary_.reset();
  return {};
}

}  // namespace quillet::server::handlers
