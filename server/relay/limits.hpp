#pragma once

#include <chrono>
#include <cstddef>

#include "server/http/request.hpp"
#include "server/relay/frame.hpp"

// Every limit and interval of the relay tunnel, in one place.
namespace quillet::server::relay {

// One attempt (resolve, connect, TLS, upgrade, REGISTER, REGISTERED) gets
// this long; past it the attempt is dropped and reported as timed out.
inline constexpr std::chrono::seconds kConnectDeadline{12};

// The WebSocket client's bounds on one incoming message and on each of its
// frames; a larger one fails the read with a size-limit error.
inline constexpr std::size_t kMessageLimit = kWireMessageLimit;
inline constexpr std::size_t kFrameLimit = kWireFrameLimit;

// Frames waiting for the writer. Response bodies arrive in pieces of at most
// 4 KiB from files, so 256 frames hold about 1 MiB per tunnel: at 100 Mbit/s
// that is 80 ms of sending, enough to keep the connection busy, while a
// relay or uplink that is slow makes the body tasks wait for room (and so
// read the files no faster than the tunnel carries them) instead of queuing
// a whole video in memory.
inline constexpr std::size_t kOutgoingQueueFrames = 256;

// Pieces of a file read in one system call for a tunnelled download:
// 16 pieces of 4 KiB, a read of 64 KiB (each piece still one frame). The
// queue's bound, not this, holds back a download that the relay takes
// slowly; this only bounds what one serving task holds while it waits.
inline constexpr std::size_t kFilePiecesPerRead = 16;

// Requests open on one tunnel at once: still arriving, or being served. A
// remote page fetches a handful of things in parallel (browsers open about
// six connections per host, more over HTTP/2 to the relay) and each device
// holds one event stream open; 64 leaves room for several such devices at
// once. Each request still arriving keeps at most kRequestBodyKeep bytes,
// or kStreamedBodyMemory for one whose route reads its body as it arrives,
// so what anyone on the Internet can make a host hold in memory is bounded
// by 64 x 256 KiB. A request head past the bound is answered with ABORT.
inline constexpr std::size_t kOpenRequests = 64;

// What a request body may hold before the router refuses it with 413, plus
// the one byte that shows it went past: the rest is not kept.
inline constexpr std::size_t kRequestBodyKeep = http::kBodyLimit + 1;

// A relayed request whose route reads its body whole must have it whole
// (its REQUEST_END) within this time of its REQUEST_HEAD, or it is answered
// 408 and what came of the body is dropped: the bound of the LAN listener,
// for the reason given there (http::kWholeBodyTimeout). The relay passes a
// client's body on as it arrives, so the client's pace is what it holds,
// as on the LAN; an upload is not held to it.
inline constexpr std::chrono::seconds kWholeBodyTimeout = http::kWholeBodyTimeout;

// A body that its route reads as it arrives (an upload) is kept in memory
// up to this many bytes while the handler has not taken it (four of the
// relay's usual 64 KiB frames); the tunnel's reader never waits for the
// handler, so what comes beyond goes to a spool file until the handler
// catches up.
inline constexpr std::size_t kStreamedBodyMemory = 256 * 1024;

// Keep-alive: the relay promises no pings, so the host pings it. Any message
// or pong from the relay counts as life; after kSilenceLimit without either
// the tunnel is closed, which ends its reader (and tells the host manager
// the tunnel is gone).
inline constexpr std::chrono::seconds kPingInterval{20};
inline constexpr std::chrono::seconds kSilenceLimit{60};

}  // namespace quillet::server::relay
