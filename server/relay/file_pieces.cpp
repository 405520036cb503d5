#include "server/relay/file_pieces.hpp"

#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "server/handlers/limits.hpp"

namespace quillet::server::relay {

namespace {
constexpr std::size_t kMostPieces = 64;
}  // namespace

void read_file_pieces(http::BodyStream& body, std::vector<std::string>& pieces, std::size_t count) {
  const auto span = body.file_span();
  if (!span || span->length == 0) {
    pieces.clear();
    return;
  }
  constexpr std::uint64_t kPiece = handlers::kPieceSize;
  count = std::min({count, kMostPieces, static_cast<std::size_t>((span->length + kPiece - 1) / kPiece)});
  std::array<iovec, kMostPieces> parts{};
  pieces.resize(count);
  std::uint64_t left = span->length;
  for (std::size_t i = 0; i < count; ++i) {
    const auto size = static_cast<std::size_t>(std::min(left, kPiece));
    // Read straight into the pieces, without filling them first (the size
    // handed to the callback may be the grown capacity in libstdc++ 12).
    pieces[i].resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
    parts[i] = iovec{pieces[i].data(), size};
    left -= size;
  }
  ssize_t read = -1;
  do {
    read = ::preadv2(span->fd, parts.data(), static_cast<int>(count), static_cast<off_t>(span->offset), RWF_NOWAIT);
  } while (read < 0 && errno == EINTR);
  // Whole pieces only: a short read ends where a piece of the stream's
  // own would not.
  std::size_t whole = 0;
  std::uint64_t bytes = 0;
  for (; read > 0 && whole < count && bytes + pieces[whole].size() <= static_cast<std::uint64_t>(read); ++whole) {
    bytes += pieces[whole].size();
  }
  pieces.resize(whole);
  if (bytes > 0) body.skip(bytes);
}

}  // namespace quillet::server::relay
