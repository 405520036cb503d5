#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "core/file_descriptor.hpp"
#include "server/handlers/api_error.hpp"
#include "server/handlers/limits.hpp"
#include "server/http/response.hpp"
#include "server/runtime/asio.hpp"

// Streaming a file as a response body, one piece at a time. Pieces that are
// in the page cache are read on the connection's own thread; everything that
// may wait for a disk runs on the blocking pool.
namespace quillet::server::handlers {
using core::FileDescriptor;

// A regular file of a share, open for reading, and its length then.
struct OpenedFile {
  FileDescriptor fd;
  std::uint64_t size = 0;
};

// Opens the client's path `relative` beneath the share root `root` for
// reading. The type is checked on the open descriptor, so nothing swapped in
// after a check is read: what is not a regular file is 400 "path is not a
// file"; a path that leaves the share or names nothing answers as its
// CoreError does. Opened without waiting (O_NONBLOCK), so that a FIFO put in
// the file's place cannot hold the thread until someone writes into it.
std::expected<OpenedFile, ApiError> open_share_file(const std::filesystem::path& root, std::string_view relative);

// open_share_file for the connection's own thread: the file when the
// kernel finds it from its caches alone and it is a regular file, else
// nullopt (open_share_file on the blocking pool then decides).
std::optional<OpenedFile> open_share_file_now(const std::filesystem::path& root, std::string_view relative);

// open_share_file on the blocking pool.
asio::awaitable<std::expected<OpenedFile, ApiError>> open_for_reading(std::filesystem::path root,
                                                                      std::string relative);

// Fills the front of `buffer` from the file at `offset` and tells how many
// bytes it read; 0 means the end of the file.
using PieceReader =
    std::function<std::expected<std::size_t, std::error_code>(std::uint64_t offset, std::span<char> buffer)>;

// The two ways to read one open file. `blocking` runs on the blocking pool.
// `now`, when set, runs on the connection's thread and must never wait for a
// disk: it answers std::errc::resource_unavailable_try_again when the bytes
// are not in memory yet (that piece is then read by `blocking`), and
// std::errc::operation_not_supported or std::errc::invalid_argument when the
// file cannot be read that way at all (the stream then stops trying it).
struct PieceReaders {
  PieceReader now;
  PieceReader blocking;
};

// A reader that preads `fd` (retrying interrupted calls) and closes it when
// the last copy of the reader goes.
PieceReader pread_reader(FileDescriptor fd);

// Both readers over `fd`: `now` reads with RWF_NOWAIT, `blocking` with
// pread. The descriptor closes when the last copy of either goes.
PieceReaders file_readers(FileDescriptor fd);

// A body of the bytes from `offset`: exactly `length` of them, or, without a
// length, up to the end of the file. Each pull reads one piece of at most
// kPieceSize bytes, only when the connection asks for it, so no more than one
// piece is ever held. A failed read, or a file that ends before `length`,
// ends the stream with an error: the transport then ends the response as a
// failed transfer, never as a complete body.
class FileStream final : public http::BodyStream {
 public:
  static constexpr std::size_t kPieceSize = handlers::kPieceSize;

  // Every piece read on the blocking pool.
  FileStream(PieceReader reader, std::uint64_t offset, std::optional<std::uint64_t> length);
  FileStream(PieceReaders readers, std::uint64_t offset, std::optional<std::uint64_t> length);
  // Over an open file: pieces read by file_readers, and, with a length, the
  // rest of the body offered as a file span (the LAN listener sends it with
  // sendfile, so none of it passes through this process's memory).
  FileStream(FileDescriptor fd, std::uint64_t offset, std::optional<std::uint64_t> length);
  asio::awaitable<http::Pull> next() override;
  std::optional<http::FileSpan> file_span() const override;
  void skip(std::uint64_t n) override;

 private:
  FileStream(std::shared_ptr<const FileDescriptor> fd, std::uint64_t offset, std::optional<std::uint64_t> length);
  asio::awaitable<std::expected<std::string, std::string>> read_blocking(std::size_t want);

  std::shared_ptr<const FileDescriptor> file_;  // set when the body may go out as a file span

  PieceReader now_;  // empty once the file refused it
  // Shared with a read in flight, which may outlive the stream.
  std::shared_ptr<const PieceReader> blocking_;
  std::uint64_t offset_;
  std::optional<std::uint64_t> remaining_;
  bool done_ = false;
};

// The usual case: a FileStream over an open file.
http::StreamBody file_stream(FileDescriptor fd, std::uint64_t offset = 0,
                             std::optional<std::uint64_t> length = std::nullopt);

}  // namespace quillet::server::handlers
