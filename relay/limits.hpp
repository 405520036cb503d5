#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "server/relay/frame.hpp"

// Every limit of the relay service, with its default, in one place. Each is
// also a command-line flag (relay/options.cpp names them), so an operator
// can size the service and tests can shorten the clocks.
namespace quillet::relay {

using Duration = std::chrono::milliseconds;
using namespace std::chrono_literals;

inline constexpr std::size_t kKiB = 1024;
inline constexpr std::size_t kMiB = 1024 * kKiB;

struct Limits {
  // --- tunnels (hosts) ---
  // Registered tunnels at once; an upgrade past it is refused with 503.
  std::size_t max_tunnels = 10'000;
  // Tunnels (registered or registering) from one address. A household or
  // an office behind one address runs a few hosts; 100 leaves room for far
  // more while one address can hold no more than 1% of max_tunnels.
  std::size_t max_tunnels_per_address = 100;
  // How long a new tunnel may take to send its REGISTER.
  Duration register_timeout = 10s;
  // The largest message, and the largest WebSocket frame, a host may send;
  // a bigger one closes its tunnel (close code 1009), told at its head. The
  // defaults are what hosts' WebSocket clients take from the relay. They
  // bound no memory: the relay passes a host's message on as it arrives
  // (a body piece to its client, a piece for a request it dropped to
  // nothing), so what a tunnel holds of a message under way is its read
  // window (server::relay::MessageReader::kReadWindow, 128 KiB, what its
  // read buffer holds while it streams anyway), whatever the message's size
  // and however slowly it comes. A RESPONSE_HEAD alone is gathered whole,
  // up to max_head_bytes.
  std::size_t max_message_bytes = server::relay::kWireMessageLimit;
  std::size_t max_frame_bytes = server::relay::kWireFrameLimit;
  // Frames waiting to be sent to one host. Each is at most a request head
  // (max_head_bytes) or one body piece (body_frame_bytes), so this bounds
  // what a slow host can make the relay hold for it.
  std::size_t queue_frames = 64;
  // Liveness: every tunnel is pinged this often, and one from which nothing
  // (a message, a pong, or bytes of a frame under way, which a pong cannot
  // pass) has come for ping_timeout is closed.
  Duration ping_interval = 20s;
  Duration ping_timeout = 60s;

  // --- public requests ---
  // Every share "of one address" here, in the tunnels' and in the pairing
  // service's counts a party: an IPv6 address by its /64 (a line is given a
  // /64, whose 2^64 addresses would otherwise be as many parties), an IPv4
  // address carried in IPv6 as IPv4.
  // Public HTTP connections open at once; past it new ones are closed.
  std::size_t max_connections = 10'000;
  // Public connections from one address at once; past it its new ones are
  // closed. A browser opens about six per host, a household a few dozen;
  // 256 lets a large NAT through while one address can hold no more than
  // 2.6% of max_connections. Behind a reverse proxy (--client-ip-header)
  // every connection comes from the proxy, so the proxy must bound them:
  // the share is not applied to the proxies --client-ip-proxies names.
  std::size_t max_connections_per_address = 256;
  // Requests open on one tunnel at once; past it the public client gets 503.
  std::size_t max_open_requests = 64;
  // Requests open on one tunnel from one client address; past it that
  // address gets 429 while others go on. A page fetches about six things
  // at once and each device holds an event stream: 16 serves a few
  // devices behind one address, and one address can hold no more than a
  // quarter of a tunnel's max_open_requests.
  std::size_t max_open_requests_per_address = 16;
  // Four addresses can still fill a tunnel, and 64 can with one request
  // each. A full tunnel then makes room for a newcomer from any address:
  // of the requests whose bodies are still arriving, the one whose body
  // moved least in the last body_pace_window gives way (503 for it, ABORT
  // for the host), and a body that brings body_pace_floor bytes a second
  // over that window keeps a device's pace and never does (see
  // giving_way.hpp). 4 KiB/s (32 kbit/s) is below what the slowest mobile
  // line that carries an upload at all sends, and 10 s spans the pauses of
  // a phone that changes cell or access point; a drip of a few bytes a
  // second is far below it, however many parties hold one. Holding every
  // place of a tunnel at that pace costs 64 x 4 KiB/s (2 Mbit/s) for as
  // long as one holds them, and a body younger than the window is judged
  // by its rate so far, so churn cannot push a newcomer out first.
  std::size_t body_pace_floor = 4 * kKiB;
  Duration body_pace_window = 10s;
  // A request head (request line and headers), and the time a client has
  // to send it (slow clients); past either the connection is answered and
  // closed. A host's RESPONSE_HEAD (the JSON of a status and headers, which
  // the relay reads whole) is held to the same bound: past it its tunnel is
  // closed with 1009.
  std::size_t max_head_bytes = 64 * kKiB;
  Duration head_timeout = 10s;
  // A keep-alive connection with no request under way is closed after this.
  Duration idle_timeout = 60s;
  // A request body is relayed up to this many bytes; a longer one gets 413.
  // Bodies travel to the host frame by frame as they arrive, so their size
  // costs the relay no memory, and a phone's videos are uploads of hundreds
  // of megabytes: no bound unless the operator sets one.
  std::uint64_t max_body_bytes = std::numeric_limits<std::uint64_t>::max();
  // A request body travels in REQUEST_BODY frames of at most this size (at
  // most server::relay::kWireFrameLimit with its header: hosts take no
  // larger WebSocket frame).
  std::size_t body_frame_bytes = 64 * kKiB;
  // Response bytes held for one public client that reads slowly; past it
  // the relay stops reading that tunnel until the client has caught up.
  std::size_t response_buffer_bytes = 1 * kMiB;
  // While other requests are open on that tunnel, the relay reads on for
  // them until all of the tunnel's clients together have this much
  // waiting: their answers are behind the slow client's pieces on the
  // connection. 8 MiB covers what the host's queue and the two sockets'
  // buffers usually hold, and is at most what a tunnel's open requests may
  // hold anyway (max_open_requests x response_buffer_bytes).
  std::size_t tunnel_buffer_bytes = 8 * kMiB;
  // A request whose client takes nothing (or sends nothing of its body)
  // for this long is aborted: its connection is reset and its host gets
  // ABORT.
  Duration no_progress_timeout = 30s;

  // --- pairing service ---
  // How long a pairing session lives before a poll answers 410.
  Duration pairing_ttl = 5min;
  // Pairing sessions held at once (waiting, or claimed and not yet
  // collected); a start past it gets 503.
  std::size_t max_pairings = 10'000;
  // Pairing sessions held for one client address; past it its starts get
  // 429 while others go on. A desktop holds one at a time (it starts anew
  // after one expires); 32 serves a school or office behind one address,
  // and one address can hold no more than 0.3% of max_pairings.
  std::size_t max_pairings_per_address = 32;
  // The body of a claim, the host record included.
  std::size_t max_claim_bytes = 64 * kKiB;
  // Wrong claims (an unknown code) one client address may make within
  // claim_window; past it its claims get 429 until the window has passed.
  // It also bounds the wrong codes of claims that name their session (the
  // pairing link carries its id): past 10 of them a session takes no more
  // such claims, so whoever learnt an id but not its code wins the session
  // with a chance of at most 10 in 10^6.
  std::size_t max_wrong_claims = 10;
  Duration claim_window = 10min;
  // Wrong claims from all addresses together within claim_window; past it
  // every claim gets 429 until the window has passed. A code is one of
  // 10^6, and a session lives pairing_ttl (5 minutes), within at most two
  // windows: at most 2 x 50 guesses are made during its life, so the
  // chance that any one session is claimed by a guess stays below 1 in
  // 10,000, however many addresses guess. The price is that whoever spends
  // the bound makes claims by a typed code fail for everyone until its
  // window ends. A claim that names its session is held to neither bound:
  // its id (122 random bits) cannot be guessed, so a phone that scanned the
  // pairing link is never refused for strangers' guesses.
  std::size_t max_wrong_claims_total = 50;

  // --- the process ---
  // How long a shutdown waits for requests under way before it closes
  // every connection.
  Duration shutdown_grace = 10s;
};

// How long the closing handshake of a tunnel (a refused registration, a
// shutdown) may take before its socket is dropped. Fixed: a host answers a
// Close at once or not at all.
inline constexpr std::chrono::seconds kTunnelCloseWait{2};

}  // namespace quillet::relay
