/*
 * Passes a host's answer from the tunnel's reader to the session through one held batch, guarded
 * by a mutex. Puts add to the batch, wake_session signals a session that waits, and take swaps the
 * whole batch out. The flags for head, end and abandonment decide what a put still accepts. An
 * answer or end that comes while the request's body is open also hands out the interrupt, which is
 * called after unlocking.
 */
#include "relay/exchange.hpp"

namespace quillet::relay {

// Hands the callback out once per body, as the flag set here makes later calls return an empty
// function. Callers must unlock before they call it: a callback that came back to this exchange
// would deadlock on mutex_.
std::function<void()> Exchange::interrupt_locked() {
  if (!body_open_ || body_interrupted_) return {};
  body_interrupted_ = true;
  return interrupt_;
}

bool Exchange::put_head(ResponseHead head) {
  std::function<void()> interrupt;
  {
    std::lock_guard lock(mutex_);
    if (head_seen_ || ended_) return false;
    // Marked even when abandoned, so that the order of later frames is still checked.
    head_seen_ = true;
    if (!abandoned_) held_.head = std::move(head);
    interrupt = interrupt_locked();
  }
  if (interrupt) interrupt();
  return true;
}

namespace {

// A piece under kSmallPiece joins the held piece before it while that
// stays within kJoinedPiece, so that the pieces held number about one per
// kSmallPiece of their bytes, whatever the host's pieces (a piece of a
// byte would cost a string of its own); a host's file pieces, 4 KiB, are
// held as they come.
constexpr std::size_t kSmallPiece = 4 * 1024;
constexpr std::size_t kJoinedPiece = 64 * 1024;

}  // namespace

bool Exchange::put_piece(std::string_view piece) {
  std::lock_guard lock(mutex_);
  if (!head_seen_ || ended_) return false;
  // True, since the host broke no rule; the piece is neither kept nor counted in the flow.
  if (abandoned_) return true;
  held_.bytes += piece.size();
  flow_->held(piece.size());
  // A piece of 1,000 bytes joins a held one of 64,000, as 65,000 is within 65,536; after one of
  // 65,000 it starts a new string.
  if (piece.size() < kSmallPiece && !held_.pieces.empty() &&
      held_.pieces.back().size() + piece.size() <= kJoinedPiece) {
    held_.pieces.back().append(piece);
  } else {
    held_.pieces.emplace_back(piece);
  }
  return true;
}

bool Exchange::put_end(ResponseBatch::End end) {
  std::function<void()> interrupt;
  {
    std::lock_guard lock(mutex_);
    if (end == ResponseBatch::End::Complete && !head_seen_) return false;
    // The first end stands: a tunnel that closes after a complete answer changes nothing.
    if (ended_) return true;
    ended_ = true;
    if (!abandoned_) held_.end = end;
    interrupt = interrupt_locked();
  }
  if (interrupt) interrupt();
  return true;
}

std::optional<ArrivingBody> Exchange::arriving_body(std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(mutex_);
  if (!body_open_ || body_interrupted_ || head_seen_ || ended_ || !pace_) return std::nullopt;
  return ArrivingBody{0, pace_->moved_in_window(now), pace_->keeps_pace(now), pace_->last_moved()};
}

bool Exchange::give_way() {
  std::function<void()> interrupt;
  {
    std::lock_guard lock(mutex_);
    if (!body_open_ || body_interrupted_ || head_seen_ || ended_) return false;
    ended_ = true;
    gave_way_ = true;
    if (!abandoned_) held_.end = ResponseBatch::End::GaveWay;
    interrupt = interrupt_locked();
  }
  if (interrupt) interrupt();
  return true;
}

void Exchange::body_begins(std::function<void()> interrupt) {
  std::function<void()> now;
  {
    std::lock_guard lock(mutex_);
    body_open_ = true;
    body_interrupted_ = false;
    interrupt_ = std::move(interrupt);
    pace_.emplace(pace_rule_, std::chrono::steady_clock::now());
    // An answer that came before the body began stops it at once.
    if (head_seen_ || ended_) now = interrupt_locked();
  }
  if (now) now();
}

void Exchange::body_moved(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (pace_) pace_->moved(bytes, std::chrono::steady_clock::now());
}

bool Exchange::body_interrupted() {
  std::lock_guard lock(mutex_);
  return body_interrupted_;
}

Exchange::BodyStop Exchange::body_ends() {
  std::lock_guard lock(mutex_);
  body_open_ = false;
  interrupt_ = nullptr;
  // Asked first, because give_way sets ended_ too and would otherwise read as Answered.
  if (gave_way_) return BodyStop::GaveWay;
  return head_seen_ || ended_ ? BodyStop::Answered : BodyStop::None;
}

void Exchange::wake_session(bool here) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    const bool held = held_.head || !held_.pieces.empty() || held_.end != ResponseBatch::End::Open;
    // Clearing the flag here gives one notify per wait, however many puts follow.
    wake = held && std::exchange(session_waiting_, false);
  }
  if (!wake) return;
  if (here) {
    session_wakeup_.notify_here();
  } else {
    session_wakeup_.notify();
  }
}

bool Exchange::over_limit() {
  std::lock_guard lock(mutex_);
  return !abandoned_ && held_.bytes > limit_;
}

boost::asio::awaitable<ResponseBatch> Exchange::take() {
  for (;;) {
    std::optional<ResponseBatch> taken;
    {
      std::lock_guard lock(mutex_);
      if (held_.head || !held_.pieces.empty() || held_.end != ResponseBatch::End::Open) {
        taken = std::exchange(held_, ResponseBatch{});
      } else {
        // Set under the lock that found the batch empty, so that a put made before the wait begins
        // still finds a session to wake.
        session_waiting_ = true;  // the next put wakes it
      }
    }
    if (taken) {
      flow_->released(taken->bytes);
      co_return std::move(*taken);
    }
    co_await session_wakeup_.wait();
  }
}

void Exchange::abandon() {
  ResponseBatch dropped;
  {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    // Puts after this add nothing to the flow, so the bytes it was told of as held and as released
    // stay equal.
    dropped = std::exchange(held_, ResponseBatch{});
  }
  flow_->released(dropped.bytes);
}

}  // namespace quillet::relay
