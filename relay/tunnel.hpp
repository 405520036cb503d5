#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "relay/exchange.hpp"
#include "relay/frame_pieces.hpp"
#include "relay/limits.hpp"
#include "relay/reader_flow.hpp"
#include "relay/tunnel_socket.hpp"
#include "server/relay/frame.hpp"

// A registered host's tunnel. Its reader hands each response frame to the
// exchange of its request as the frame arrives (a body piece by piece,
// whatever the frame's size), its writer is the connection's only writer,
// and its pinger keeps it alive; all three run on the connection's strand.
// Public sessions, on their own strands, open requests on it and queue
// frames for the writer.
namespace quillet::relay {

class TunnelRegistry;

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  // `socket` has been upgraded and has read the REGISTER; the public URL
  // of the tunnel will be `public_base` + "/h/" + its slug.
  Tunnel(std::unique_ptr<TunnelSocket> socket, const Limits& limits, TunnelRegistry& registry,
         std::string public_base);
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Called once by the registry, before any session can find the tunnel:
  // the slug is the tunnel's, and REGISTERED is the first frame queued.
  void grant(std::string slug);
  const std::string& slug() const { return slug_; }
  const std::string& public_url() const { return public_url_; }

  // Serves the tunnel until it ends: the reader runs here, the writer and
  // the pinger beside it. At the end every open request learns that the
  // tunnel closed and the slug is freed. Run it on the connection's strand.
  boost::asio::awaitable<void> run();

  // --- for public sessions, from any thread ---
  struct Opened {
    std::uint32_t id = 0;
    std::shared_ptr<Exchange> exchange;
    // The request that gave way for this one (see make_room_locked): the
    // caller sends its ABORT before this request's head, so that the host,
    // which holds as many requests as the tunnel does, has room for it.
    std::optional<std::uint32_t> displaced;
  };
  enum class OpenError { Closed, Busy, AddressBusy };
  // A request id unique among this tunnel's open requests and the exchange
  // its answer arrives in (waking on `session_executor`). Refused when
  // `client` (its party) holds max_open_requests_per_address of them, or
  // the tunnel holds max_open_requests and none gives way (see
  // make_room_locked).
  std::expected<Opened, OpenError> open(const boost::asio::any_io_executor& session_executor,
                                        const std::string& client = {});
  // Queues a frame for the host, waiting while the queue is full; false
  // once the tunnel has closed (the frame is dropped). (The frame comes in
  // parts: g++ 12 destroys an aggregate made inside a co_await expression
  // twice.)
  boost::asio::awaitable<bool> send(server::relay::FrameKind kind, std::uint32_t id, std::string payload = {});
  // The request under `id` is over for the session.
  void forget(std::uint32_t id);
  // Ends the tunnel: with a closing handshake ("going away") when
  // `graceful`, else by closing its connection at once.
  void close(bool graceful);

 private:
  using Clock = std::chrono::steady_clock;
  boost::asio::awaitable<void> read_frames();
  boost::asio::awaitable<void> write_frames();
  boost::asio::awaitable<void> keep_alive();
  // Handles one piece of a message from the host: what the reader does
  // next.
  enum class Next { Read, Malformed, HeadTooBig };
  boost::asio::awaitable<Next> handle(const server::relay::WirePiece& piece);
  // Sessions whose exchanges got something during the current socket read
  // are woken once it is handled.
  void wake_later(const std::shared_ptr<Exchange>& exchange);
  void wake_sessions();
  // Whether the reader must stop reading for the client of `exchange`.
  bool must_wait_for(Exchange& exchange);
  std::shared_ptr<Exchange> find(std::uint32_t id);
  std::shared_ptr<Exchange> take(std::uint32_t id);
  // Ends the open request under `id` (with the lock held); its exchange.
  std::shared_ptr<Exchange> close_open_locked(std::uint32_t id);
  // Lets a request give way to a newcomer: the id of the one that did.
  std::optional<std::uint32_t> make_room_locked();
  void end();

  const std::unique_ptr<TunnelSocket> socket_;
  const Limits& limits_;
  TunnelRegistry& registry_;
  const std::string public_base_;
  std::string slug_;
  std::string public_url_;
  const std::shared_ptr<ReaderFlow> flow_;
  const std::size_t batch_frames_;  // at most this many frames in one write
  boost::asio::experimental::concurrent_channel<void(error_code, server::relay::RelayFrame)> outbound_;

  // On the strand only.
  boost::asio::steady_timer ping_timer_;
  Clock::time_point last_life_ = Clock::now();  // the last message or control frame
  // When the host last showed life: a message, a control frame, or bytes of
  // a frame under way (one large frame may take longer than the ping
  // timeout on a slow line, and no pong can pass it; it holds no more than
  // the read window however slowly it comes).
  Clock::time_point life() const { return std::max(last_life_, socket_->bytes_arrived_at()); }
  // Sessions with pieces to take since they were last woken, and the
  // socket reads since then that did not wake them (the host's bytes kept
  // coming). Four reads are at most 256 KiB: a client waits no longer for
  // its pieces however fast the host streams, and a session is woken a
  // quarter as often as it would be at every read.
  std::vector<std::shared_ptr<Exchange>> to_wake_;
  static constexpr int kReadsPerWake = 4;
  int reads_unwoken_ = 0;
  // The host's message under way: its frame, and by the frame's kind the
  // exchange its body pieces go to (none for a request the relay dropped:
  // they are dropped as they come) or its head so far.
  FramePieces incoming_;
  std::shared_ptr<Exchange> body_for_;
  std::string head_;
  bool reader_paused_ = false;
  bool ping_in_flight_ = false;
  bool close_requested_ = false;
  bool ended_ = false;

  std::mutex mutex_;  // guards what follows
  struct OpenRequest {
    std::shared_ptr<Exchange> exchange;
    std::string client;
  };
  std::unordered_map<std::uint32_t, OpenRequest> open_;
  std::unordered_map<std::string, std::size_t> open_per_client_;
  std::uint32_t next_id_ = 1;
  bool closed_ = false;
};

}  // namespace quillet::relay
