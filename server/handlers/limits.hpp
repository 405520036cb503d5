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
// An upload's bytes go to the disk in batches of at least this many bytes
// (the last of a file excepted): few enough writes to keep up with a fast
// network, little enough memory per upload.
inline constexpr std::size_t kUploadWriteBatch = 512 * 1024;
// An upload's temporary name that clashes with another writer's is drawn
// anew this often.
inline constexpr int kTemporaryNameAttempts = 4;

}  // namespace quillet::server::handlers
