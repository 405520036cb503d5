/*
 * Opens a share's regular file beneath its root and hands out its bytes one piece at a time.
 * Opening comes in two strengths: a full attempt that explains a failure, and a cache-only attempt
 * that merely gives up. The stream asks its no-wait reader first and falls back to the blocking
 * reader for the same offset and size, so a piece is neither lost nor read twice. Both readers
 * share one descriptor and pass explicit offsets; the position lives in the stream alone and moves
 * only after a piece has arrived.
 */
#include "server/handlers/file_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "core/beneath.hpp"
#include "core/error.hpp"
#include "server/handlers/texts.hpp"
#include "server/runtime/blocking.hpp"

namespace quillet::server::handlers {

namespace {

// Reads into a string of `want` bytes without zero-filling it first, and
// cuts it to what was read.
std::expected<std::string, std::error_code> read_piece(const PieceReader& reader, std::uint64_t offset,
                                                       std::size_t want) {
  std::expected<std::size_t, std::error_code> read;
  std::string piece;
  // The size handed to the callback is not `want` in libstdc++ 12 when the
  // string grows out of its inline buffer (it is the grown capacity), so the
  // read is bounded by `want` itself.
  piece.resize_and_overwrite(want, [&](char* data, std::size_t) {
    read = reader(offset, std::span<char>(data, want));
    // A failed read leaves an empty string, and the error travels out through `read`. The clamp
    // matters because `resize_and_overwrite` must not be given a length above the one asked for: a
    // reader claiming 10 bytes for a `want` of 8 yields 8.
    return read ? std::min(*read, want) : 0;
  });
  if (!read) return std::unexpected(read.error());
  return piece;
}

// Tells "cannot be read this way" from a real failure: `next` answers these two codes by dropping
// the no-wait reader, while an error such as EIO ends the stream.
bool is_refusal(const std::error_code& ec) {
  return ec == std::errc::operation_not_supported || ec == std::errc::invalid_argument;
}

}  // namespace

std::expected<OpenedFile, ApiError> open_share_file(const std::filesystem::path& root,
                                                    std::string_view relative) {
  // A file that is there but cannot be opened (no descriptor left, no
  // permission) is not found, as far as the client can tell.
  auto refused = [](core::CoreError error) {
    if (error.kind() == core::CoreError::Kind::Io) error = core::CoreError::not_found();
    return std::unexpected(ApiError::from_core(std::move(error)));
  };
  auto root_fd = core::open_share_root(root);
  if (!root_fd) {
    // A root that is gone says so; one that cannot be opened now is like a file that cannot.
    if (root_fd.error().kind() == core::CoreError::Kind::NotFound) {
      return std::unexpected(ApiError::from_share_root(std::move(root_fd.error())));
    }
    return refused(std::move(root_fd.error()));
  }
  auto file = core::open_beneath(root_fd->get(), relative, O_RDONLY | O_NONBLOCK);
  if (!file) return refused(std::move(file.error()));
  struct stat info {};
  if (::fstat(file->get(), &info) != 0) return std::unexpected(ApiError::from_core(core::CoreError::not_found()));
  if (!S_ISREG(info.st_mode)) return std::unexpected(ApiError::bad_request(kPathIsNotAFile));
  // Reads of the file itself may wait for the disk like any other.
  const int status = ::fcntl(file->get(), F_GETFL);
  // F_SETFL replaces the whole set of status flags, so the current ones are fetched first and only
  // O_NONBLOCK is taken out. A failed F_GETFL must stop here, or its -1 would be used as a flag
  // set.
  if (status < 0 || ::fcntl(file->get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return std::unexpected(ApiError::from_core(core::CoreError::from_errno(errno)));
  }
  return OpenedFile{std::move(*file), static_cast<std::uint64_t>(info.st_size)};
}

// The reason for a failure is dropped: a missing file, a folder and a path that is not cached all
// give nullopt, so a caller must not read it as "not found".
std::optional<OpenedFile> open_share_file_now(const std::filesystem::path& root, std::string_view relative) {
  auto file = core::open_beneath_cached(root, relative, O_RDONLY | O_NONBLOCK);
  if (!file) return std::nullopt;
  struct stat info {};
  if (::fstat(file->get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const int status = ::fcntl(file->get(), F_GETFL);
  if (status < 0 || ::fcntl(file->get(), F_SETFL, status & ~O_NONBLOCK) != 0) return std::nullopt;
  return OpenedFile{std::move(*file), static_cast<std::uint64_t>(info.st_size)};
}

asio::awaitable<std::expected<OpenedFile, ApiError>> open_for_reading(std::filesystem::path root,
                                                                      std::string relative) {
  // The closure owns both strings, so the task does not depend on the coroutine's frame while it
  // runs on the pool.
  auto open = [root = std::move(root), relative = std::move(relative)] { return open_share_file(root, relative); };
  auto opened = co_await runtime::run_blocking(std::move(open));
  // Two results are nested here: the outer one tells whether the task ran, the inner one whether
  // the file opened.
  if (!opened) co_return std::unexpected(ApiError::task_failed());
  co_return std::move(*opened);
}

namespace {

PieceReader pread_reader(std::shared_ptr<const FileDescriptor> fd) {
  return [fd](std::uint64_t offset, std::span<char> buffer) -> std::expected<std::size_t, std::error_code> {
    for (;;) {
      // `pread` leaves the descriptor's own position alone, so readers sharing it cannot disturb
      // each other. A short count is passed on as it is.
      const ssize_t n = ::pread(fd->get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(core::errno_code(errno));
    }
  };
}

// Page-cache hits only: the kernel answers EAGAIN instead of waiting for the
// disk.
PieceReader nowait_reader(std::shared_ptr<const FileDescriptor> fd) {
  return [fd](std::uint64_t offset, std::span<char> buffer) -> std::expected<std::size_t, std::error_code> {
    iovec piece{buffer.data(), buffer.size()};
    for (;;) {
      // When only the front of the range is in memory the count is short: 40 of 100 bytes cached
      // gives 40, and the next pull starts 40 further on. EAGAIN is returned rather than retried,
      // since looping on it would be a busy wait for the disk.
      const ssize_t n = ::preadv2(fd->get(), &piece, 1, static_cast<off_t>(offset), RWF_NOWAIT);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(core::errno_code(errno));
    }
  };
}

}  // namespace

PieceReader pread_reader(FileDescriptor fd) {
  return pread_reader(std::make_shared<const FileDescriptor>(std::move(fd)));
}

PieceReaders file_readers(FileDescriptor fd) {
  auto shared = std::make_shared<const FileDescriptor>(std::move(fd));
  // A braced list is evaluated from left to right, so the first reader has its copy before
  // `shared` is moved into the second.
  return {nowait_reader(shared), pread_reader(std::move(shared))};
}

FileStream::FileStream(PieceReader reader, std::uint64_t offset, std::optional<std::uint64_t> length)
    : FileStream(PieceReaders{nullptr, std::move(reader)}, offset, length) {}

FileStream::FileStream(PieceReaders readers, std::uint64_t offset, std::optional<std::uint64_t> length)
    : now_(std::move(readers.now)),
      blocking_(std::make_shared<const PieceReader>(std::move(readers.blocking))),
      offset_(offset),
      remaining_(length) {}

FileStream::FileStream(FileDescriptor fd, std::uint64_t offset, std::optional<std::uint64_t> length)
    : FileStream(std::make_shared<const FileDescriptor>(std::move(fd)), offset, length) {}

FileStream::FileStream(std::shared_ptr<const FileDescriptor> fd, std::uint64_t offset,
                       std::optional<std::uint64_t> length)
    : FileStream(PieceReaders{nowait_reader(fd), pread_reader(fd)}, offset, length) {
  // A span needs a byte count, so an open-ended stream leaves `file_` empty and can only be
  // pulled. The move is possible because the readers took their copies in the delegated
  // constructor.
  if (length) file_ = std::move(fd);
}

std::optional<http::FileSpan> FileStream::file_span() const {
  if (!file_ || done_ || !remaining_) return std::nullopt;
  // Starts at the current position, so after `next` or `skip` it covers only what is left. The
  // stream keeps ownership of the descriptor and must outlive the use of the span.
  return http::FileSpan{file_->get(), offset_, *remaining_};
}

void FileStream::skip(std::uint64_t n) {
  if (!remaining_) return;
  // Keeps the unsigned `remaining_` from wrapping: with 10 bytes left, `skip(25)` moves 10 and the
  // following `next` ends the stream.
  n = std::min(n, *remaining_);
  offset_ += n;
  *remaining_ -= n;
}

asio::awaitable<std::expected<std::string, std::string>> FileStream::read_blocking(std::size_t want) {
  // Copies everything it needs and never captures `this`, so a read still running after the stream
  // is gone touches none of its members.
  auto task = [reader = blocking_, offset = offset_, want] { return read_piece(*reader, offset, want); };
  auto read = co_await runtime::run_blocking(std::move(task));
  if (!read) co_return std::unexpected(std::string(runtime::BlockingTaskFailed::kMessage));
  if (!*read) co_return std::unexpected("read failed: " + read->error().message());
  co_return std::move(**read);
}

asio::awaitable<http::Pull> FileStream::next() {
  // An empty optional does not equal 0, so a stream without a length passes this test and ends
  // only at the end of the file.
  if (done_ || remaining_ == 0u) {
    done_ = true;
    co_return std::nullopt;
  }
  // The minimum is taken in 64 bits before narrowing. With `kPieceSize` + 1 bytes left, this asks
  // for a full piece and then for 1 byte.
  const std::size_t want =
      remaining_ ? static_cast<std::size_t>(std::min<std::uint64_t>(*remaining_, kPieceSize)) : kPieceSize;
  std::expected<std::string, std::string> piece = std::unexpected(std::string());
  bool read = false;
  if (now_) {
    auto now = read_piece(now_, offset_, want);
    if (now) {
      piece = std::move(*now);
      read = true;
    } else if (is_refusal(now.error())) {
      // `read` stays false, so the blocking reader fetches this same piece. On EAGAIN the same
      // happens, but `now_` is kept and tried again for the next piece.
      now_ = nullptr;
    } else if (now.error() != std::errc::resource_unavailable_try_again) {
      piece = std::unexpected("read failed: " + now.error().message());
      read = true;
    }
  }
  if (!read) piece = co_await read_blocking(want);
  if (!piece) {
    done_ = true;
    co_return std::unexpected(std::move(piece.error()));
  }
  if (piece->empty()) {
    done_ = true;
    // At this point `remaining_` is above 0, so an empty read means that the file is shorter than
    // the promised length.
    if (remaining_) co_return std::unexpected(std::string("file ended before its expected length"));
    co_return std::nullopt;
  }
  // Advances by what arrived, not by `want`, which makes short reads harmless: 40 bytes read with
  // 100 remaining leaves 60. The subtraction cannot wrap, because `read_piece` never returns more
  // than `want`.
  offset_ += piece->size();
  if (remaining_) *remaining_ -= piece->size();
  co_return std::move(*piece);
}

http::StreamBody file_stream(FileDescriptor fd, std::uint64_t offset, std::optional<std::uint64_t> length) {
  return std::make_unique<FileStream>(std::move(fd), offset, length);
}

}  // namespace quillet::server::handlers
