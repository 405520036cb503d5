#include "relay/exchange.hpp"

namespace quillet::relay {

bool Exchange::put_head(ResponseHead head) {
  std::lock_guard lock(mutex_);
  if (head_seen_ || ended_) return false;
  head_seen_ = true;
  if (!abandoned_) held_.head = std::move(head);
  return true;
}

bool Exchange::put_piece(std::string piece) {
  std::lock_guard lock(mutex_);
  if (!head_seen_ || ended_) return false;
  if (abandoned_) return true;
  held_.bytes += piece.size();
  flow_->held(piece.size());
  held_.pieces.push_back(std::move(piece));
  return true;
}

bool Exchange::put_end(ResponseBatch::End end) {
  std::lock_guard lock(mutex_);
  if (end == ResponseBatch::End::Complete && !head_seen_) return false;
  if (ended_) return true;
  ended_ = true;
  if (!abandoned_) held_.end = end;
  return true;
}

void Exchange::wake_session(bool here) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    const bool held = held_.head || !held_.pieces.empty() || held_.end != ResponseBatch::End::Open;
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
    dropped = std::exchange(held_, ResponseBatch{});
  }
  flow_->released(dropped.bytes);
}

}  // namespace quillet::relay
