#pragma once

#include <chrono>
#include <cstddef>

// The API's own bounds. (The HTTP layer's are in server/http/limits.hpp,
// the server state's on ServerState.)
namespace quillet::server::handlers {

// A quiet event stream sends a comment this long after its last event or
// keep-alive, so that proxies and clients see the connection alive.
inline constexpr std::chrono::seconds kEventKeepAlive{15};
// The newest transfers the owner's list shows.
inline constexpr std::size_t kTransferListLimit = 30;
// A file is streamed in pieces of at most this many bytes, one at a time.
inline constexpr std::size_t kPieceSize = 4096;
// Walks of one share's tree for the media list that run at once; more wait
// their turn. Each holds a thread of the blocking pool while it runs.
inline constexpr std::size_t kMediaWalksPerShare = 2;
// An upload's body is read into two buffers of this size in turn, each
// written to the disk while the other fills: 1 MiB per upload, however
// large its files, in writes large enough to keep up with a fast network.
// A buffer must hold more than a part's header line and a delimiter
// (which the multipart reader may leave for the next read) with room to
// spare.
inline constexpr std::size_t kUploadBufferSize = 512 * 1024;
// A read of an upload's body takes at least this much room in its buffer:
// once less is left, the buffer is written out and the reads go on in the
// other one. (A body may come in pieces far smaller than a buffer, as a
// relayed one does, frame by frame.)
inline constexpr std::size_t kUploadLeastRead = 64 * 1024;
// An uploaded file's bytes are sent on to the disk (without waiting) each
// time this many more have been written, so that the sync before it takes
// its name finds most of it there already.
inline constexpr std::size_t kUploadWritebackStride = 8 * 1024 * 1024;
// An upload's temporary name that clashes with another writer's is drawn
// anew this often.
inline constexpr int kTemporaryNameAttempts = 4;

}  // namespace quillet::server::handlers
