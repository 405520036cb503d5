#include "relay/tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include <algorithm>

#include "core/log.hpp"
#include "relay/giving_way.hpp"
#include "relay/limits.hpp"
#include "relay/registration.hpp"
#include "relay/texts.hpp"
#include "relay/tunnel_heads.hpp"
#include "relay/tunnel_registry.hpp"
#include "server/runtime/asio.hpp"

namespace quillet::relay {

namespace {

using server::relay::FrameKind;
using server::relay::RelayFrame;
using server::kAwait;
// The writer takes up to half of the frames a tunnel may hold for its host
// into one write; the queue holds the other half meanwhile.
std::size_t batch_frames(std::size_t queue_frames) { return std::max<std::size_t>(queue_frames / 2, 1); }

}  // namespace

Tunnel::Tunnel(std::unique_ptr<TunnelSocket> socket, const Limits& limits, TunnelRegistry& registry,
               std::string public_base)
    : socket_(std::move(socket)),
      limits_(limits),
      registry_(registry),
      public_base_(std::move(public_base)),
      flow_(std::make_shared<ReaderFlow>(socket_->get_executor(), limits.tunnel_buffer_bytes)),
      batch_frames_(batch_frames(limits.queue_frames)),
      outbound_(socket_->get_executor(), std::max<std::size_t>(limits.queue_frames - batch_frames_, 1)),
      ping_timer_(socket_->get_executor()) {}

void Tunnel::grant(std::string slug) {
  slug_ = std::move(slug);
  public_url_ = public_base_ + "/h/" + slug_;
  // The queue is empty and holds at least one frame, so this cannot fail.
  outbound_.try_send(error_code(), RelayFrame{FrameKind::Registered, 0, registered_payload(slug_, public_url_)});
}

asio::awaitable<void> Tunnel::run() {
  auto self = shared_from_this();
  socket_->set_limits({limits_.max_message_bytes, limits_.max_frame_bytes});
  socket_->on_control([this] { last_life_ = Clock::now(); });
  // Sessions learn of what arrived once the reader has handled all that
  // came and must wait for the host, so that each writes all of its pieces
  // at once: while the host's bytes stream in faster than the reader takes
  // them, the next read does not wait, and the pieces gather (up to a
  // client's buffer, see must_wait_for).
  socket_->on_read_wait([this] {
    if (!socket_->more_has_come()) wake_sessions();
  });
  last_life_ = Clock::now();
  const auto strand = socket_->get_executor();
  asio::co_spawn(strand, [self]() { return self->write_frames(); }, asio::detached);
  asio::co_spawn(strand, [self]() { return self->keep_alive(); }, asio::detached);
  co_await read_frames();
  end();
}

std::expected<Tunnel::Opened, Tunnel::OpenError> Tunnel::open(const asio::any_io_executor& session_executor,
                                                              const std::string& client) {
  std::lock_guard lock(mutex_);
  if (closed_) return std::unexpected(OpenError::Closed);
  // One address may hold a share of the tunnel only, so that however
  // slowly it sends or reads, the host stays reachable for everyone else.
  const auto holding = open_per_client_.find(client);
  const std::size_t holds = holding == open_per_client_.end() ? 0 : holding->second;
  if (holds >= limits_.max_open_requests_per_address) return std::unexpected(OpenError::AddressBusy);
  std::optional<std::uint32_t> displaced;
  if (open_.size() >= limits_.max_open_requests) {
    displaced = make_room_locked();
    if (!displaced) return std::unexpected(OpenError::Busy);
  }
  auto held = open_per_client_.try_emplace(client, 0).first;
  ++held->second;
  // Ids run on (0 is registration's); one still open is skipped, so an id
  // is never shared, even after the counter wraps.
  while (next_id_ == 0 || open_.contains(next_id_)) ++next_id_;
  const std::uint32_t id = next_id_++;
  auto exchange = std::make_shared<Exchange>(session_executor, flow_, limits_.response_buffer_bytes,
                                             BodyPace::Rule{limits_.body_pace_window, limits_.body_pace_floor});
  open_.emplace(id, OpenRequest{exchange, client});
  // A reader that holds back for a slow client may go on now (see
  // must_wait_for).
  flow_->changed();
  return Opened{id, std::move(exchange), displaced};
}

// A full tunnel makes room for a newcomer, whatever its party: the request
// whose body has moved least in the last window gives way (giving_way.hpp),
// its client is told 503 and its host ABORT. Parties together may fill the
// tunnel, but however many each drip one body, none keeps a newcomer out,
// while a body that keeps a device's pace never gives way, nor does a
// request whose body is whole (its host at work) or whose answer is under
// way. When none can give way the newcomer is refused.
std::optional<std::uint32_t> Tunnel::make_room_locked() {
  const auto now = Clock::now();
  std::vector<ArrivingBody> arriving;
  for (const auto& [id, request] : open_) {
    if (auto body = request.exchange->arriving_body(now)) {
      body->id = id;
      arriving.push_back(*body);
    }
  }
  for (const std::uint32_t id : giving_way_order(std::move(arriving))) {
    // Its body may have ended, or its answer begun, since it was looked at.
    if (!open_.at(id).exchange->give_way()) continue;
    close_open_locked(id);
    return id;
  }
  return std::nullopt;
}

asio::awaitable<bool> Tunnel::send(FrameKind kind, std::uint32_t id, std::string payload) {
  RelayFrame frame{kind, id, std::move(payload)};
  // With room in the queue the frame goes in at once (try_send takes it only
  // then); else the session waits for room.
  if (outbound_.try_send(error_code(), std::move(frame))) co_return true;
  auto [error] = co_await outbound_.async_send(error_code(), std::move(frame), kAwait);
  co_return !error;
}

void Tunnel::forget(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  close_open_locked(id);
}

std::shared_ptr<Exchange> Tunnel::close_open_locked(std::uint32_t id) {
  auto it = open_.find(id);
  if (it == open_.end()) return nullptr;
  if (auto held = open_per_client_.find(it->second.client); held != open_per_client_.end() && --held->second == 0) {
    open_per_client_.erase(held);
  }
  auto exchange = std::move(it->second.exchange);
  open_.erase(it);
  return exchange;
}

void Tunnel::close(bool graceful) {
  asio::post(socket_->get_executor(), [self = shared_from_this(), graceful] {
    if (self->ended_) return;
    if (graceful && !self->reader_paused_) {
      // The pinger does the handshake: it is the one that may use the
      // connection's control frames.
      self->close_requested_ = true;
      self->ping_timer_.cancel();
      return;
    }
    self->socket_->shut();
    self->flow_->notify();
  });
}

// Back-pressure: the reader stops for a client that has more than its
// buffer limit waiting, so a slow client cannot fill memory. The answers of
// the tunnel's other requests travel behind that client's pieces on the
// one connection, though, and the host knows nothing of the client's pace:
// a reader that stopped every time would hold every other request on the
// tunnel to the slow client's pace (a listing behind a video would wait
// for megabytes of it to be read). So while other requests are open the
// reader goes on, until what all of the tunnel's clients have waiting
// passes the tunnel's budget.
bool Tunnel::must_wait_for(Exchange& exchange) {
  if (!socket_->tcp().socket().is_open() || !exchange.over_limit()) return false;
  if (flow_->over_budget()) return true;
  std::lock_guard lock(mutex_);
  return open_.size() <= 1;
}

std::shared_ptr<Exchange> Tunnel::find(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(id);
  return it == open_.end() ? nullptr : it->second.exchange;
}

std::shared_ptr<Exchange> Tunnel::take(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  return close_open_locked(id);
}

// The host's messages are read in pieces and passed on as they come, so
// that a tunnel holds no more than its read window of a message under way,
// whatever its size and however slowly it arrives.
asio::awaitable<void> Tunnel::read_frames() {
  const auto refused = [this](std::string_view reason) {
    core::log::warn(texts::kLogTunnel, texts::kTunnelMessageRefused, {{"slug", slug_}, {"reason", std::string(reason)}});
  };
  for (;;) {
    server::relay::WirePiece piece;
    const error_code error = co_await socket_->read_piece(piece);
    if (error == beast::websocket::error::message_too_big) refused(texts::kReasonMessageTooBig);
    if (error) co_return;  // the host closed it, the connection broke, or its message was refused
    last_life_ = Clock::now();
    if (piece.opcode != server::relay::framing::Opcode::Binary) {
      // Every frame is a binary message: 1003 names a message of a kind
      // the relay does not take.
      refused(texts::kReasonTextMessage);
      co_await socket_->refuse(beast::websocket::close_code::unknown_data);
      co_return;
    }
    switch (co_await handle(piece)) {
      case Next::Read:
        break;
      case Next::HeadTooBig:
        refused(texts::kReasonHeadTooBig);
        co_await socket_->refuse(beast::websocket::close_code::too_big);
        co_return;
      case Next::Malformed:
        core::log::warn(texts::kLogTunnel, texts::kTunnelMalformed, {{"slug", slug_}});
        co_return;  // end() closes the connection
    }
  }
}

void Tunnel::wake_later(const std::shared_ptr<Exchange>& exchange) {
  if (to_wake_.empty() || to_wake_.back() != exchange) to_wake_.push_back(exchange);
}

// One session (a download) runs on the reader's thread after it, which
// wakes no other thread; several (many small answers) are spread over the
// threads.
void Tunnel::wake_sessions() {
  const bool here = to_wake_.size() == 1;
  for (const auto& exchange : to_wake_) exchange->wake_session(here);
  to_wake_.clear();
}

asio::awaitable<Tunnel::Next> Tunnel::handle(const server::relay::WirePiece& piece) {
  const auto taken = incoming_.take(piece);
  const auto& header = incoming_.header();
  // A message too short to hold a frame's header is no frame.
  if (!header) co_return piece.last ? Next::Malformed : Next::Read;
  if (taken.header_now) {
    switch (header->kind) {
      case FrameKind::ResponseBody:
        // A request the relay has given up on may still be answered: the
        // answer's pieces are dropped as they come.
        body_for_ = find(header->request_id);
        break;
      case FrameKind::ResponseHead:
      case FrameKind::ResponseEnd:
      case FrameKind::Abort:
        break;  // their payloads are skipped
      default:
        co_return Next::Malformed;  // REGISTER again, the relay's own kinds, unknown kinds
    }
  }
  const std::uint32_t id = header->request_id;
  switch (header->kind) {
    case FrameKind::ResponseHead: {
      // A head is read whole: JSON of a status and headers, as bounded as
      // a request's.
      if (taken.payload.size() > limits_.max_head_bytes - head_.size()) co_return Next::HeadTooBig;
      // Gathered only when it comes in more than one piece, and let go once
      // read.
      if (!piece.last || !head_.empty()) head_.append(taken.payload);
      if (!piece.last) co_return Next::Read;
      auto head = parse_response_head(head_.empty() ? taken.payload : std::string_view(head_));
      std::string().swap(head_);
      if (!head) co_return Next::Malformed;
      auto exchange = find(id);
      if (!exchange) co_return Next::Read;
      wake_later(exchange);
      co_return exchange->put_head(std::move(*head)) ? Next::Read : Next::Malformed;
    }
    case FrameKind::ResponseBody: {
      const std::shared_ptr<Exchange> exchange = body_for_;
      if (piece.last) body_for_.reset();
      if (!exchange || taken.payload.empty()) co_return Next::Read;
      wake_later(exchange);
      // The piece's one copy: into what its client is sent from.
      if (!exchange->put_piece(taken.payload)) co_return Next::Malformed;
      // Back-pressure: the tunnel waits for a client that has fallen
      // behind, in the middle of a frame if need be.
      if (must_wait_for(*exchange)) {
        wake_sessions();
        reader_paused_ = true;
        co_await flow_->wait_while([&] { return must_wait_for(*exchange); });
        reader_paused_ = false;
        last_life_ = Clock::now();  // what the host sent meanwhile was not read
      }
      co_return Next::Read;
    }
    case FrameKind::ResponseEnd: {
      if (!piece.last) co_return Next::Read;
      auto exchange = take(id);
      if (!exchange) co_return Next::Read;
      wake_later(exchange);
      co_return exchange->put_end(ResponseBatch::End::Complete) ? Next::Read : Next::Malformed;
    }
    case FrameKind::Abort:
      if (!piece.last) co_return Next::Read;
      if (auto exchange = take(id)) {
        wake_later(exchange);
        exchange->put_end(ResponseBatch::End::HostAborted);
      }
      co_return Next::Read;
    default:
      co_return Next::Malformed;
  }
}

// Every frame that is queued goes out in one write, each still a message
// of its own.
asio::awaitable<void> Tunnel::write_frames() {
  std::vector<RelayFrame> frames;
  server::relay::MessageBatch batch;
  for (;;) {
    auto [error, first] = co_await outbound_.async_receive(kAwait);
    if (error) co_return;
    frames.push_back(std::move(first));
    bool more = true;
    while (more && frames.size() < batch_frames_) {
      more = outbound_.try_receive([&](error_code received, RelayFrame frame) {
        if (received) return;
        frames.push_back(std::move(frame));
      });
    }
    for (RelayFrame& frame : frames) batch.add_frame(frame.kind, frame.request_id, frame.payload);
    const error_code written = co_await socket_->write(batch);
    batch.clear();
    frames.clear();
    if (written) {
      socket_->shut();
      co_return;
    }
  }
}

asio::awaitable<void> Tunnel::keep_alive() {
  auto self = shared_from_this();
  Clock::time_point last_ping = Clock::now();
  for (;;) {
    auto wake_at = last_ping + limits_.ping_interval;
    if (!reader_paused_) wake_at = std::min(wake_at, life() + limits_.ping_timeout);
    ping_timer_.expires_at(wake_at);
    co_await ping_timer_.async_wait(kAwait);
    if (ended_) co_return;
    if (close_requested_) {
      if (!ping_in_flight_ && !reader_paused_) {
        co_await socket_->close(beast::websocket::close_code::going_away, kTunnelCloseWait);
      }
      socket_->shut();
      co_return;
    }
    const auto now = Clock::now();
    // A reader that waits for a slow client hears nothing: no verdict then.
    if (!reader_paused_ && now - life() >= limits_.ping_timeout) {
      core::log::warn(texts::kLogTunnel, texts::kTunnelSilent, {{"slug", slug_}});
      socket_->shut();
      co_return;
    }
    if (now - last_ping >= limits_.ping_interval) {
      last_ping = now;
      // A ping that cannot leave (the host reads nothing) is not sent
      // again; the silence ends the tunnel.
      if (!ping_in_flight_) {
        ping_in_flight_ = true;
        asio::co_spawn(
            socket_->get_executor(),
            [self]() -> asio::awaitable<void> {
              co_await self->socket_->ping();
              self->ping_in_flight_ = false;
            },
            asio::detached);
      }
    }
  }
}

// The slug is free before the host can see the connection close, so a
// host that reconnects at once gets it back.
void Tunnel::end() {
  ended_ = true;
  registry_.remove(slug_, this);
  ping_timer_.cancel();
  outbound_.close();
  outbound_.cancel();
  std::unordered_map<std::uint32_t, OpenRequest> open;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    open.swap(open_);
    open_per_client_.clear();
  }
  for (auto& [id, request] : open) {
    request.exchange->put_end(ResponseBatch::End::TunnelClosed);
    wake_later(request.exchange);
  }
  wake_sessions();
  socket_->shut();
  core::log::info(texts::kLogTunnel, texts::kTunnelClosed, {{"slug", slug_}});
}

}  // namespace quillet::relay
