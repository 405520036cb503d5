#include "server/relay/tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/log.hpp"
#include "server/relay/file_pieces.hpp"
#include "server/relay/frame_queue.hpp"
#include "server/relay/message_batch.hpp"
#include "server/relay/tunnel_body.hpp"
#include "server/relay/texts.hpp"
#include "server/relay/messages.hpp"
#include "server/runtime/asio.hpp"
#include "server/runtime/frame_delete_warning.hpp"

namespace quillet::server::relay {

namespace {
using Clock = std::chrono::steady_clock;
// How long the writer's closing handshake may wait for the relay's answer.
constexpr std::chrono::seconds kCloseWait{5};
}  // namespace

// What the tasks of one tunnel share. Everything but the atomics, the queue
// and the options is touched only on the connection's strand.
struct Tunnel::State {
  State(std::unique_ptr<RelaySocket> socket, asio::any_io_executor executor, TunnelOptions options)
      : socket(std::move(socket)),
        executor(std::move(executor)),
        options(options),
        keep_alive_timer(this->socket->get_executor()),
        body_timer(this->socket->get_executor()) {}

  std::unique_ptr<RelaySocket> socket;
  const asio::any_io_executor executor;  // where serving tasks run
  const TunnelOptions options;
  std::shared_ptr<FrameQueue> queue;
  std::atomic<bool> reading{true};
  std::atomic<bool> aborted{false};
  std::atomic<std::size_t> serving{0};  // serving tasks that have not ended
  Clock::time_point last_life = Clock::now();
  Clock::time_point last_ping = Clock::now();
  bool ping_pending = false;
  asio::steady_timer keep_alive_timer;

  // Requests whose route reads the body whole, still arriving (the
  // reader's), each due whole by its head's arrival and the whole-body
  // bound; due_order lists them as they came, which is the order in which
  // they fall due, and expire_bodies answers those not whole by then.
  struct Pending {
    TunnelRequest request;
    Clock::time_point due;
  };
  std::unordered_map<std::uint32_t, Pending> pending;
  std::deque<std::pair<Clock::time_point, std::uint32_t>> due_order;
  asio::steady_timer body_timer;  // at the first due, or never
};

namespace {

using State = Tunnel::State;

// Counts a request among the open ones from the moment its serving task is
// spawned until the task ends.
class ServingCount {
 public:
  explicit ServingCount(std::shared_ptr<State> state) : state_(std::move(state)) { ++state_->serving; }
  ServingCount(ServingCount&& other) noexcept = default;
  ServingCount& operator=(ServingCount&&) = delete;
  ~ServingCount() {
    if (state_) --state_->serving;
  }

 private:
  std::shared_ptr<State> state_;
};

// The next piece of a response body. A body that waits for events races the
// tunnel's end, so a closed tunnel does not wait for the next event;
// nothing (outside) when the tunnel ended first.
asio::awaitable<std::optional<http::Pull>> next_piece(http::BodyStream& body, const FrameQueue::Sender& queue) {
  using namespace asio::experimental::awaitable_operators;
  if (!body.open_ended()) co_return co_await body.next();
  auto first = co_await (body.next() || queue.receiver_closed().wait());
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

QUILLET_FRAME_DELETE_WARNING_OFF
// One relayed request: built, served by the router, answered as frames. A
// body that fails after the head went out is answered with ABORT, not with
// RESPONSE_END: no length was announced, so an end would pass a truncated
// body off as whole; the relay resets its client's connection instead.
// A request whose route reads its body as it arrives is served from its
// head on, with `streamed` as its body; when the relay aborts it meanwhile
// (or sends a new head under its id) no frame of its answer goes out.
asio::awaitable<void> serve_tunnelled_request(TunnelRequest tunnelled, std::uint32_t id, http::Router router,
                                              FrameQueue::Sender queue, [[maybe_unused]] ServingCount counted,
                                              std::shared_ptr<TunnelBody> streamed = nullptr) {
  auto request = build_http_request(std::move(tunnelled));
  if (!request) {
    co_await queue.push(FrameKind::Abort, id);
    co_return;
  }
  request->streamed_body = streamed;
  http::Response response = co_await router.handle(std::move(*request));
  if (streamed) {
    streamed->close();
    if (streamed->aborted()) co_return;
  }
  RelayFrame head = encode_response_head(FrameKind::ResponseHead, id, response_head(response));
  if (!co_await queue.push(head.kind, id, std::move(head.payload))) co_return;

  if (auto* text = std::get_if<std::string>(&response.body); text != nullptr && !text->empty()) {
    if (!co_await queue.push(FrameKind::ResponseBody, id, std::move(*text))) co_return;
  } else if (auto* stream = std::get_if<http::StreamBody>(&response.body)) {
    std::vector<std::string> pieces;
    for (;;) {
      // A file's stretch is read many pieces per system call; the stream
      // itself reads what that cannot (the disk, an error, the end).
      pieces.clear();
      queue.take_spares(pieces, kFilePiecesPerRead);
      read_file_pieces(**stream, pieces, kFilePiecesPerRead);
      if (!pieces.empty()) {
        for (std::string& piece : pieces) {
          if (!co_await queue.push(FrameKind::ResponseBody, id, std::move(piece))) co_return;
        }
        continue;
      }
      auto pulled = co_await next_piece(**stream, queue);
      if (!pulled) co_return;  // the tunnel is gone
      if (!*pulled) {
        core::log::warn(texts::kLogTarget, texts::kBodyFailedMidway,
                        {{"request_id", std::to_string(id)}, {"error", pulled->error()}});
        co_await queue.push(FrameKind::Abort, id);
        co_return;
      }
      if (!**pulled) break;
      std::string& piece = ***pulled;
      if (piece.empty()) continue;
      if (!co_await queue.push(FrameKind::ResponseBody, id, std::move(piece))) co_return;
    }
  }
  co_await queue.push(FrameKind::ResponseEnd, id);
}
QUILLET_FRAME_DELETE_WARNING_ON

// True when the route of `head` reads its body as it arrives. A head that
// builds no request is served (and refused) at its end, as any other.
bool streams_body(const http::Router& router, const ReqHead& head) {
  auto probe = build_http_request(TunnelRequest{head, {}});
  return probe && router.streams_body(*probe);
}

// Reads the relay's messages until the connection ends; requests complete
// here go to serving tasks of their own (and those whose body is late, to
// expire_bodies).
asio::awaitable<void> tunnel_reader(std::shared_ptr<State> state, http::Router router, FrameQueue::Sender queue) {
  auto& pending = state->pending;
  // Requests already being served whose body is still arriving.
  std::unordered_map<std::uint32_t, std::shared_ptr<TunnelBody>> feeding;
  struct AtEnd {
    State& state;
    std::unordered_map<std::uint32_t, std::shared_ptr<TunnelBody>>& feeding;
    ~AtEnd() {
      for (auto& [id, body] : feeding) body->abort();
      state.pending.clear();
      state.due_order.clear();
    }
  } at_end{*state, feeding};
  for (;;) {
    WireMessage message;
    if (co_await state->socket->read(message)) break;  // closed, ended or broken: the reason is dropped
    state->last_life = Clock::now();
    if (message.opcode != framing::Opcode::Binary) continue;
    // Read in place: a body piece is copied once, into the request's body.
    const auto frame = view_frame(message.payload);
    if (!frame) continue;
    const std::uint32_t id = frame->request_id;
    switch (frame->kind) {
      case FrameKind::RequestHead: {
        auto head = parse_request_head(frame->payload);
        if (!head) break;
        // A new head replaces the earlier request under its id, unanswered.
        bool replaces = pending.erase(id) > 0;
        if (auto it = feeding.find(id); it != feeding.end()) {
          it->second->abort();
          feeding.erase(it);
          replaces = true;
        }
        if (!replaces && pending.size() + state->serving >= state->options.open_requests) {
          if (!co_await queue.push(FrameKind::Abort, id)) co_return;
          break;
        }
        if (streams_body(router, *head)) {
          auto body = std::make_shared<TunnelBody>();
          feeding.emplace(id, body);
          TunnelRequest request{std::move(*head), {}};
          request.client_address_from_relay = state->options.client_address_from_relay;
          asio::co_spawn(new_strand(state->executor),
                         serve_tunnelled_request(std::move(request), id, router, queue, ServingCount(state),
                                                 std::move(body)),
                         asio::detached);
          break;
        }
        const auto due = Clock::now() + state->options.whole_body_timeout;
        pending.emplace(id, State::Pending{TunnelRequest{std::move(*head), {}}, due});
        if (state->due_order.empty()) state->body_timer.expires_at(due);  // expire_bodies waits for it
        state->due_order.emplace_back(due, id);
        break;
      }
      case FrameKind::RequestBody: {
        if (auto fed = feeding.find(id); fed != feeding.end()) {
          fed->second->append(frame->payload);
          break;
        }
        auto it = pending.find(id);
        if (it == pending.end()) break;
        std::string& body = it->second.request.body;
        const std::size_t room = kRequestBodyKeep - std::min(body.size(), kRequestBodyKeep);
        body.append(frame->payload.substr(0, room));
        break;
      }
      case FrameKind::RequestEnd: {
        if (auto fed = feeding.find(id); fed != feeding.end()) {
          fed->second->end();
          feeding.erase(fed);
          break;
        }
        auto it = pending.find(id);
        if (it == pending.end()) break;
        TunnelRequest request = std::move(it->second.request);
        pending.erase(it);
        request.client_address_from_relay = state->options.client_address_from_relay;
        asio::co_spawn(new_strand(state->executor),
                       serve_tunnelled_request(std::move(request), id, router, queue, ServingCount(state)),
                       asio::detached);
        break;
      }
      case FrameKind::Abort:
        pending.erase(id);
        if (auto fed = feeding.find(id); fed != feeding.end()) {
          fed->second->abort();
          feeding.erase(fed);
        }
        break;
      default:
        break;  // REGISTERED again, response kinds, unassigned kinds
    }
  }
}

// Answers every pending request whose body is not whole when it falls due:
// served with BodyState::TimedOut (the router answers 408), its body
// dropped, and later frames under its id ignored as unknown. Ends with the
// reader.
asio::awaitable<void> expire_bodies(std::shared_ptr<State> state, http::Router router, FrameQueue::Sender queue) {
  while (state->reading && !state->aborted) {
    const bool none = state->due_order.empty();
    state->body_timer.expires_at(none ? Clock::time_point::max() : state->due_order.front().first);
    // Woken early when the reader sets the first due, or when it ends.
    co_await state->body_timer.async_wait(kAwait);
    if (!state->reading || state->aborted) co_return;
    const auto now = Clock::now();
    while (!state->due_order.empty() && state->due_order.front().first <= now) {
      const auto [due, id] = state->due_order.front();
      state->due_order.pop_front();
      // Gone meanwhile (served, aborted), or replaced by a later head, which
      // has a later due of its own.
      auto it = state->pending.find(id);
      if (it == state->pending.end() || it->second.due != due) continue;
      TunnelRequest request = std::move(it->second.request);
      state->pending.erase(it);
      request.body = {};
      request.body_timed_out = true;
      request.client_address_from_relay = state->options.client_address_from_relay;
      asio::co_spawn(new_strand(state->executor),
                     serve_tunnelled_request(std::move(request), id, router, queue, ServingCount(state)),
                     asio::detached);
    }
  }
}

// Sends the queued frames until every sender is gone, then closes the
// connection; a failed send closes it at once. Every frame that is queued
// goes out in one write (each still a WebSocket message of its own), so a
// write is flushed whenever the queue runs empty, and a stream's pieces
// leave many per system call.
asio::awaitable<void> tunnel_writer(std::shared_ptr<State> state) {
  // Half the queue at most: the other half fills meanwhile.
  const std::size_t most = std::max<std::size_t>(state->options.queue_frames / 2, 1);
  std::vector<RelayFrame> frames;
  MessageBatch batch;
  bool failed = false;
  while (co_await state->queue->pop_batch(frames, most)) {
    for (RelayFrame& frame : frames) {
      batch.add_frame(frame.kind, frame.request_id, frame.payload, state->socket->next_mask_key());
    }
    const bool written = !co_await state->socket->write(batch);
    batch.clear();
    state->queue->sent(frames);
    if (!written) {
      failed = true;
      break;
    }
  }
  state->queue->close_receiver();
  if (!failed && !state->aborted) co_await state->socket->close(kCloseWait);
  state->socket->shut();
}

// Pings the relay every ping interval and closes the connection after the
// silence limit without a message or a pong, which ends the reader.
asio::awaitable<void> tunnel_keep_alive(std::shared_ptr<State> state) {
  const auto& options = state->options;
  for (;;) {
    const auto silent_at = state->last_life + options.silence_limit;
    state->keep_alive_timer.expires_at(std::min(state->last_ping + options.ping_interval, silent_at));
    auto [ec] = co_await state->keep_alive_timer.async_wait(kAwait);
    if (ec || !state->reading || state->aborted) co_return;
    const auto now = Clock::now();
    if (now >= state->last_life + options.silence_limit) {
      state->socket->shut();
      co_return;
    }
    if (now >= state->last_ping + options.ping_interval) {
      state->last_ping = now;
      // A ping that cannot leave (the relay stopped reading) is not sent
      // again; the silence limit ends the tunnel.
      if (!state->ping_pending) {
        state->ping_pending = true;
        asio::co_spawn(
            state->socket->get_executor(),
            [state]() -> asio::awaitable<void> {
              co_await state->socket->ping();
              state->ping_pending = false;
            },
            asio::detached);
      }
    }
  }
}

}  // namespace

Tunnel Tunnel::start(std::unique_ptr<RelaySocket> socket, http::Router router, asio::any_io_executor executor,
                     TunnelOptions options) {
  auto state = std::make_shared<State>(std::move(socket), std::move(executor), options);
  auto [queue, sender] = FrameQueue::create(options.queue_frames);
  state->queue = std::move(queue);
  State* raw = state.get();
  state->socket->on_control([raw] { raw->last_life = Clock::now(); });
  const auto strand = state->socket->get_executor();
  asio::co_spawn(strand, tunnel_writer(state), asio::detached);
  asio::co_spawn(strand, expire_bodies(state, router, sender), asio::detached);
  asio::co_spawn(
      strand,
      [state, router = std::move(router), sender = std::move(sender)]() mutable -> asio::awaitable<void> {
        co_await tunnel_reader(state, std::move(router), std::move(sender));
        state->reading = false;
        state->keep_alive_timer.cancel();
        state->body_timer.cancel();
        if (state->options.on_end) state->options.on_end();
      },
      asio::detached);
  asio::co_spawn(strand, tunnel_keep_alive(state), asio::detached);
  return Tunnel(std::move(state));
}

void Tunnel::abort() {
  if (!state_ || state_->aborted.exchange(true)) return;
  asio::post(state_->socket->get_executor(), [state = state_] {
    state->socket->shut();
    state->keep_alive_timer.cancel();
  });
  state_->queue->close_receiver();
}

bool Tunnel::live() const { return state_ && state_->reading && !state_->aborted; }

std::size_t Tunnel::queued_frames() const { return state_ ? state_->queue->size() : 0; }

}  // namespace quillet::server::relay
