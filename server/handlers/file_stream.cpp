#include "server/handlers/file_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "server/blocking.hpp"

namespace quillet::server::handlers {

asio::awaitable<std::expected<FileDescriptor, std::error_code>> open_for_reading(std::filesystem::path path) {
  auto open = [path = std::move(path)]() -> std::expected<FileDescriptor, std::error_code> {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    return FileDescriptor(fd);
  };
  auto opened = co_await run_blocking(std::move(open));
  if (!opened) co_return std::unexpected(std::make_error_code(std::errc::io_error));
  co_return std::move(*opened);
}

PieceReader pread_reader(FileDescriptor fd) {
  auto shared = std::make_shared<const FileDescriptor>(std::move(fd));
  return
      [shared](std::uint64_t offset, std::span<char> buffer) -> std::expected<std::size_t, std::error_code> {
        for (;;) {
          const ssize_t n = ::pread(shared->get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
          if (n >= 0) return static_cast<std::size_t>(n);
          if (errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()));
        }
      };
}

FileStream::FileStream(PieceReader reader, std::uint64_t offset, std::optional<std::uint64_t> length)
    : reader_(std::make_shared<const PieceReader>(std::move(reader))), offset_(offset), remaining_(length) {}

asio::awaitable<http::Pull> FileStream::next() {
  if (done_ || remaining_ == 0u) {
    done_ = true;
    co_return std::nullopt;
  }
  const std::size_t want =
      remaining_ ? static_cast<std::size_t>(std::min<std::uint64_t>(*remaining_, kPieceSize)) : kPieceSize;
  auto read_piece = [reader = reader_, offset = offset_,
                     want]() -> std::expected<std::string, std::error_code> {
    std::string piece(want, '\0');
    auto n = (*reader)(offset, std::span<char>(piece.data(), piece.size()));
    if (!n) return std::unexpected(n.error());
    piece.resize(std::min(*n, want));
    return piece;
  };
  auto read = co_await run_blocking(std::move(read_piece));
  if (!read) {
    done_ = true;
    co_return std::unexpected(std::string(BlockingTaskFailed::kMessage));
  }
  if (!*read) {
    done_ = true;
    co_return std::unexpected("read failed: " + read->error().message());
  }
  std::string& piece = **read;
  if (piece.empty()) {
    done_ = true;
    if (remaining_) co_return std::unexpected(std::string("file ended before its expected length"));
    co_return std::nullopt;
  }
  offset_ += piece.size();
  if (remaining_) *remaining_ -= piece.size();
  co_return std::move(piece);
}

http::StreamBody file_stream(FileDescriptor fd, std::uint64_t offset, std::optional<std::uint64_t> length) {
  return std::make_unique<FileStream>(pread_reader(std::move(fd)), offset, length);
}

}  // namespace quillet::server::handlers
