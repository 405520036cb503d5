/*
 * A bounded queue that carries frames from many sending coroutines to one receiving coroutine.
 * Senders push until the room is used up and then wait; the receiver takes frames with pop or
 * pop_batch and gives their room back through sent, which also keeps payload buffers for
 * take_spares. All shared state is guarded by mutex_, and tasks are woken after it is released.
 * The stream ends when the last Sender is gone and the queue is drained, or at once with
 * close_receiver.
 */
#include "server/relay/frame_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "server/handlers/limits.hpp"

namespace quillet::server::relay {

namespace asio = boost::asio;

namespace {
// Payload buffers of about a file piece's size are kept for reuse.
constexpr std::size_t kSpareBuffer = handlers::kPieceSize;
}  // namespace

// One waiting task: a channel of one slot on its executor, safe to signal
// from any thread; the wake-up runs where the task runs.
struct FrameQueue::Waiter {
  // The one slot stores a signal sent before the task starts to receive, so a wake-up between
  // unlocking and waiting is not lost.
  explicit Waiter(const asio::any_io_executor& executor) : channel(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

std::pair<std::shared_ptr<FrameQueue>, FrameQueue::Sender> FrameQueue::create(std::size_t capacity) {
  auto queue = std::make_shared<FrameQueue>(Passkey{}, capacity);
  // Counted before the queue is handed out, so a first pop waits instead of taking zero senders
  // for the end.
  Sender sender(queue);
  return {std::move(queue), std::move(sender)};
}

FrameQueue::FrameQueue(Passkey, std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

FrameQueue::~FrameQueue() = default;

void FrameQueue::wake(std::vector<std::shared_ptr<Waiter>> waiters) {
  for (const auto& waiter : waiters) waiter->channel.try_send(boost::system::error_code());
}

FrameQueue::Sender::Sender(std::shared_ptr<FrameQueue> queue) : queue_(std::move(queue)) {
  std::lock_guard lock(queue_->mutex_);
  ++queue_->senders_;
}

FrameQueue::Sender::Sender(const Sender& other) : Sender(other.queue_) {}

// The count stays as it is: the moved-from sender holds no queue, and its destructor returns
// early.
FrameQueue::Sender::Sender(Sender&& other) noexcept : queue_(std::move(other.queue_)) {}

FrameQueue::Sender::~Sender() {
  if (!queue_) return;
  std::vector<std::shared_ptr<Waiter>> wake_receiver;
  {
    std::lock_guard lock(queue_->mutex_);
    // Only the last sender wakes the receiver, which then finds no senders left and ends.
    if (--queue_->senders_ == 0 && queue_->receiver_waiting_) {
      wake_receiver.push_back(std::exchange(queue_->receiver_waiting_, nullptr));
    }
  }
  wake(std::move(wake_receiver));
}

asio::awaitable<bool> FrameQueue::Sender::push(FrameKind kind, std::uint32_t request_id,
                                                std::string payload) const {
  FrameQueue& queue = *queue_;
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  for (;;) {
    std::vector<std::shared_ptr<Waiter>> wake_receiver;
    {
      std::unique_lock lock(queue.mutex_);
      // Drops an entry that is still listed after a wake-up, so that a waiter is never queued
      // twice.
      if (waiter) std::erase(queue.senders_waiting_, waiter);
      if (queue.receiver_closed_) co_return false;
      // Frames taken but not yet reported through sent still use room: with capacity 8, 5 queued
      // and 3 taken, the push waits.
      if (queue.frames_.size() + queue.taken_ < queue.capacity_) {
        queue.frames_.push_back(RelayFrame{kind, request_id, std::move(payload)});
        if (queue.receiver_waiting_) wake_receiver.push_back(std::exchange(queue.receiver_waiting_, nullptr));
        lock.unlock();
        wake(std::move(wake_receiver));
        co_return true;
      }
      // Made once and reused on later rounds. The payload is moved only when there is room, so it
      // survives each wait.
      if (!waiter) waiter = std::make_shared<Waiter>(executor);
      queue.senders_waiting_.push_back(waiter);
    }
    // The outcome is ignored, as a wake-up promises nothing: the loop checks the state again under
    // the lock.
    co_await waiter->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

std::vector<std::shared_ptr<FrameQueue::Waiter>> FrameQueue::senders_to_wake_locked() {
  // Waiting senders go on once half the room is free, not at every frame:
  // one wake-up then carries many frames.
  std::vector<std::shared_ptr<Waiter>> woken;
  // With capacity 8, senders wake at 4 frames or fewer; with capacity 1, only at 0. All are woken,
  // and those that find no room queue up again.
  if (frames_.size() + taken_ <= capacity_ / 2 && !senders_waiting_.empty()) {
    woken.assign(senders_waiting_.begin(), senders_waiting_.end());
    senders_waiting_.clear();
  }
  return woken;
}

asio::awaitable<std::optional<RelayFrame>> FrameQueue::pop() {
  std::vector<RelayFrame> one;
  if (!co_await pop_batch(one, 1)) co_return std::nullopt;
  RelayFrame frame = std::move(one.front());
  // Gives the room back at once, so a caller of pop must not call sent for this frame.
  sent(one);
  co_return frame;
}

asio::awaitable<bool> FrameQueue::pop_batch(std::vector<RelayFrame>& out, std::size_t most) {
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (receiver_closed_) co_return false;
      if (!frames_.empty()) {
        // A `most` of 0 counts as 1, so success always delivers a frame. Frames are appended to
        // `out`, whose earlier contents stay.
        const std::size_t count = std::min(std::max<std::size_t>(most, 1), frames_.size());
        for (std::size_t i = 0; i < count; ++i) {
          out.push_back(std::move(frames_.front()));
          frames_.pop_front();
        }
        taken_ += count;
        co_return true;
      }
      // Checked after the queue, so frames left by departed senders are still delivered.
      if (senders_ == 0) co_return false;
      if (!waiter) waiter = std::make_shared<Waiter>(executor);
      // There is a single place for a waiting receiver, so only one task may pop at a time; a
      // second would displace the first.
      receiver_waiting_ = waiter;
    }
    co_await waiter->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

void FrameQueue::sent(std::vector<RelayFrame>& frames) {
  std::vector<std::shared_ptr<Waiter>> wake_sender;
  {
    std::lock_guard lock(mutex_);
    // close_receiver may have reset taken_ to 0 while a batch was out; the clamp keeps the
    // unsigned count from wrapping.
    taken_ -= std::min(frames.size(), taken_);
    for (RelayFrame& frame : frames) {
      if (spares_.size() >= capacity_ / 2) break;
      // Smaller buffers would have to grow again, and much larger ones would hold memory while
      // they sit idle.
      if (frame.payload.capacity() < kSpareBuffer || frame.payload.capacity() > 2 * kSpareBuffer) continue;
      frame.payload.clear();
      spares_.push_back(std::move(frame.payload));
    }
    wake_sender = senders_to_wake_locked();
  }
  frames.clear();
  wake(std::move(wake_sender));
}

void FrameQueue::Sender::take_spares(std::vector<std::string>& out, std::size_t count) const {
  std::lock_guard lock(queue_->mutex_);
  auto& spares = queue_->spares_;
  for (; count > 0 && !spares.empty(); --count) {
    out.push_back(std::move(spares.back()));
    spares.pop_back();
  }
}

void FrameQueue::close_receiver() {
  std::vector<std::shared_ptr<Waiter>> waiting;
  std::deque<RelayFrame> dropped;
  {
    std::lock_guard lock(mutex_);
    if (receiver_closed_) return;
    receiver_closed_ = true;
    // Swapped out so that the payloads are freed after the lock is released.
    dropped.swap(frames_);
    taken_ = 0;
    // Every waiting sender is woken, whatever the room, and its push then returns false.
    waiting.assign(senders_waiting_.begin(), senders_waiting_.end());
    senders_waiting_.clear();
    if (receiver_waiting_) waiting.push_back(std::exchange(receiver_waiting_, nullptr));
  }
  wake(std::move(waiting));
  closed_.fire();
}

std::size_t FrameQueue::size() const {
  std::lock_guard lock(mutex_);
  return frames_.size() + taken_;
}

}  // namespace quillet::server::relay
