#pragma once

#include <sys/sendfile.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

// Every bound the HTTP layer sets on what a peer may send or hold, and on
// how the LAN listener paces itself, in one place.
namespace quillet::server::http {

// A body that a route reads whole (the JSON records) is buffered up to this
// many bytes: far beyond any record the API reads, and small enough that
// many clients at once cannot make the host hold much. What lies beyond is
// not kept, and the request says so (BodyState::OverLimit); a body whose
// Content-Length announces more is not read at all. A body handed over
// whole, through the relay, meets the same bound when it is read. Routes
// that stream their body (uploads) have no bound here: they read it as it
// arrives, into buffers of their own.
inline constexpr std::size_t kBodyLimit = 64 * 1024;

// Such a body must arrive whole within this time of its head, or the
// request is answered 408 and what came of the body is dropped. Its route
// can answer nothing before it has all of it, so without a bound a peer
// that drips one holds its place for as long as it likes: a connection
// here, and through the relay one of the tunnel's requests (and, beside
// it, the relay's). The records are a few hundred bytes, sent at once;
// the whole 64 KiB takes 10 s at 6.4 KiB/s (51 kbit/s), below the slowest
// line a device pairs over. A body that its route reads as it arrives (an
// upload) is not held to it, only to the rate below. The relayed requests
// of the tunnel keep the same bound (server/relay/limits.hpp).
inline constexpr std::chrono::seconds kWholeBodyTimeout{10};

// The most a multipart part's header lines may hold together (the parser
// keeps them whole until the blank line that ends them), and the most white
// space a delimiter line may carry before its line end.
inline constexpr std::size_t kMultipartHeaderLimit = 64 * 1024;

// The LAN listener's bounds. The defaults are the ones a host runs with;
// tests may set others.
struct ListenerLimits {
  // The largest request head, far above Beast's 8 KiB default; a larger one
  // is answered 431.
  std::uint32_t header_limit = 64 * 1024;
  // The most read from a socket at a time.
  std::size_t read_chunk = 64 * 1024;
  // After a body that was not read to its end the rest is read and dropped
  // for this long before the socket closes, so that the client sees the
  // answer instead of a reset.
  std::chrono::milliseconds linger = std::chrono::seconds(2);
  // A bind to an address in use is tried again this often, this far apart,
  // before the listener gives up (about three seconds).
  std::uint32_t bind_retries = 30;
  std::chrono::milliseconds bind_retry_pause{100};
  // After an accept that failed for the listener as a whole (out of
  // descriptors, say), the next one waits this long.
  std::chrono::milliseconds accept_error_pause = std::chrono::seconds(1);
  // Pieces of a streamed body written in a row before the connection's
  // strand lets its other work run: not often, since leaving a strand hands
  // it to another thread.
  unsigned pieces_per_turn = 256;
  // A body that is a stretch of a file goes to the socket with sendfile(2),
  // at most this many bytes a call, and this many calls in a row before the
  // strand lets its other work run.
  std::size_t sendfile_chunk = 1024 * 1024;
  unsigned sendfile_calls_per_turn = 16;
  // The call that copies from a file to a socket. Tests put one in its place
  // that refuses (EINVAL, as a file system without it does), to take the
  // path that pulls the body's pieces instead.
  using SendFile = ssize_t (*)(int socket, int file, off_t* offset, std::size_t count);
  SendFile send_file = ::sendfile;

  // HTTP itself sets no time-outs, and without them a peer that connects and
  // sends nothing, drips a head line by line or trickles a body holds a
  // socket, a descriptor and its buffers for as long as it likes. These
  // bound only what a client sends; an answer in progress (a download, a
  // media stream a paused player holds, an event stream) is never cut.
  //
  // A request head, from the connection's start or from the first byte of
  // a later request, must be complete within this time.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(30);
  // A kept-alive connection waits this long for the next request; while
  // more than half of the connection cap is open, no longer than
  // busy_idle_timeout, so that idle sockets give their places up sooner.
  // A close of an idle connection can cross the client's next request on
  // it, which the client then sees broken; a device that pauses between
  // requests for half a minute is common (a player, a person reading), so
  // the busy wait halves the wait rather than cutting it to seconds (a peer
  // filling the cap is handled by eviction, not by this wait).
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
  std::chrono::milliseconds busy_idle_timeout = std::chrono::seconds(60);
  // A body that the route reads whole: kWholeBodyTimeout.
  std::chrono::milliseconds whole_body_timeout = kWholeBodyTimeout;
  // A body read as it arrives must keep arriving: each piece of it (what
  // the handler reads at a time) within this grace period plus the time
  // this many bytes a second need for it.
  std::uint32_t body_min_rate = 8 * 1024;
  std::chrono::milliseconds body_rate_grace = std::chrono::seconds(10);
  // Once the shutdown begins, a head still arriving gets this much longer
  // (at most) before its connection closes.
  std::chrono::milliseconds stop_head_grace = std::chrono::seconds(3);
  // A body that a handler reads as it arrives (an upload of any size) may
  // go on for this long once the shutdown begins, so that a restart does
  // not cut an upload about to end; past it the body fails, and the upload
  // with it, which keeps nothing of what it had.
  std::chrono::milliseconds stop_body_grace = std::chrono::seconds(10);

  // Open connections, overall and from one peer address; one past either
  // is closed as soon as it is accepted, except that at the overall cap a
  // peer holding fewer than its fair share (the cap over the peers holding
  // connections, itself included) takes the place of a connection of a
  // peer holding at least its share, one that is no work yet: a head on
  // its way before a kept-alive socket waiting for its next request (a
  // device's connections are mostly the latter, a peer filling the cap
  // with heads it never quite ends the former), then the connection of the
  // peer holding the most, the oldest of those. An answer under way is
  // never closed for it, and a peer below its share loses nothing. The
  // overall cap is lowered further
  // so that the process's descriptor limit keeps `descriptor_reserve`
  // descriptors beside the connections' sockets, for the files and folders
  // requests open, the databases and the relay.
  std::size_t max_connections = 1024;
  std::size_t max_connections_per_peer = 128;
  std::size_t descriptor_reserve = 256;
};

}  // namespace quillet::server::http
