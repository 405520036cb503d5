#include "server/handlers/file_stream.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "server/blocking.hpp"

namespace quillet::server::handlers {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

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
    return read ? std::min(*read, want) : 0;
  });
  if (!read) return std::unexpected(read.error());
  return piece;
}

bool is_refusal(const std::error_code& ec) {
  return ec == std::errc::operation_not_supported || ec == std::errc::invalid_argument;
}

}  // namespace

asio::awaitable<std::expected<FileDescriptor, std::error_code>> open_for_reading(std::filesystem::path path) {
  auto open = [path = std::move(path)]() -> std::expected<FileDescriptor, std::error_code> {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    return FileDescriptor(fd);
  };
  auto opened = co_await run_blocking(std::move(open));
  if (!opened) co_return std::unexpected(std::make_error_code(std::errc::io_error));
  co_return std::move(*opened);
}

namespace {

PieceReader pread_reader(std::shared_ptr<const FileDescriptor> fd) {
  return [fd](std::uint64_t offset, std::span<char> buffer) -> std::expected<std::size_t, std::error_code> {
    for (;;) {
      const ssize_t n = ::pread(fd->get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(last_error());
    }
  };
}

// Page-cache hits only: the kernel answers EAGAIN instead of waiting for the
// disk.
PieceReader nowait_reader(std::shared_ptr<const FileDescriptor> fd) {
  return [fd](std::uint64_t offset, std::span<char> buffer) -> std::expected<std::size_t, std::error_code> {
    iovec piece{buffer.data(), buffer.size()};
    for (;;) {
      const ssize_t n = ::preadv2(fd->get(), &piece, 1, static_cast<off_t>(offset), RWF_NOWAIT);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(last_error());
    }
  };
}

}  // namespace

PieceReader pread_reader(FileDescriptor fd) {
  return pread_reader(std::make_shared<const FileDescriptor>(std::move(fd)));
}

PieceReaders file_readers(FileDescriptor fd) {
  auto shared = std::make_shared<const FileDescriptor>(std::move(fd));
  return {nowait_reader(shared), pread_reader(std::move(shared))};
}

FileStream::FileStream(PieceReader reader, std::uint64_t offset, std::optional<std::uint64_t> length)
    : FileStream(PieceReaders{nullptr, std::move(reader)}, offset, length) {}

FileStream::FileStream(PieceReaders readers, std::uint64_t offset, std::optional<std::uint64_t> length)
    : now_(std::move(readers.now)),
      blocking_(std::make_shared<const PieceReader>(std::move(readers.blocking))),
      offset_(offset),
      remaining_(length) {}

asio::awaitable<std::expected<std::string, std::string>> FileStream::read_blocking(std::size_t want) {
  auto task = [reader = blocking_, offset = offset_, want] { return read_piece(*reader, offset, want); };
  auto read = co_await run_blocking(std::move(task));
  if (!read) co_return std::unexpected(std::string(BlockingTaskFailed::kMessage));
  if (!*read) co_return std::unexpected("read failed: " + read->error().message());
  co_return std::move(**read);
}

asio::awaitable<http::Pull> FileStream::next() {
  if (done_ || remaining_ == 0u) {
    done_ = true;
    co_return std::nullopt;
  }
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
    if (remaining_) co_return std::unexpected(std::string("file ended before its expected length"));
    co_return std::nullopt;
  }
  offset_ += piece->size();
  if (remaining_) *remaining_ -= piece->size();
  co_return std::move(*piece);
}

http::StreamBody file_stream(FileDescriptor fd, std::uint64_t offset, std::optional<std::uint64_t> length) {
  return std::make_unique<FileStream>(file_readers(std::move(fd)), offset, length);
}

}  // namespace quillet::server::handlers
