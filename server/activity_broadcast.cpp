#include "server/activity_broadcast.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <utility>

namespace quillet::server {

namespace asio = boost::asio;

namespace detail {

// Wakes a waiting receiver. Its completion is always posted to the
// receiver's executor, never run inline on the waking thread, so the wake
// may come from any thread while the core mutex is held.
using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct ReceiverSlot {
  // Guarded by the core's mutex.
  std::uint64_t next = 0;  // sequence number of the next message to read
  bool closed = false;
  // The wake-up of a receive in progress. It lives in that receive's
  // coroutine frame, so it never outlives the io_context it belongs to.
  WakeChannel* wake = nullptr;
};

// The channel of one share.
struct BroadcastCore {
  explicit BroadcastCore(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  const std::size_t capacity;
  std::mutex mutex;
  // The newest `capacity` messages; `head` is the sequence number of the
  // front one and `tail` the number the next message will get.
  std::deque<std::shared_ptr<const ActivityMessage>> ring;
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  bool closed = false;
  std::vector<std::shared_ptr<ReceiverSlot>> slots;
  // Slots whose receive waits for a wake-up, so a send that finds none
  // leaves the waker alone.
  std::size_t waiting = 0;
  // Guarded by the waker's mutex: already in its queue.
  bool wake_queued = false;

  static void wake_locked(ReceiverSlot& slot) {
    if (slot.wake == nullptr) return;
    // A full channel already holds a wake-up; nothing is lost.
    (void)slot.wake->try_send(boost::system::error_code{});
  }

  void wake_all_locked() {
    for (auto& slot : slots) wake_locked(*slot);
  }

  void set_wake_locked(ReceiverSlot& slot, WakeChannel* wake) {
    if (slot.wake == nullptr && wake != nullptr) ++waiting;
    if (slot.wake != nullptr && wake == nullptr) --waiting;
    slot.wake = wake;
  }

  // The next result for `slot`, or nullopt when it has to wait.
  std::optional<RecvResult> take_locked(ReceiverSlot& slot) {
    if (slot.closed) return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
    if (slot.next < head) {
      const std::uint64_t missed = head - slot.next;
      slot.next = head;
      return std::unexpected(RecvError{RecvError::Kind::Lagged, missed});
    }
    if (slot.next < tail) {
      const ActivityMessage& message = *ring[static_cast<std::size_t>(slot.next - head)];
      ++slot.next;
      return message;
    }
    if (closed) return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
    return std::nullopt;
  }
};

}  // namespace detail

ActivityBroadcast::Waker::~Waker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wanted_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void ActivityBroadcast::Waker::schedule(std::shared_ptr<detail::BroadcastCore> core) {
  {
    std::lock_guard lock(mutex_);
    if (core->wake_queued) return;
    core->wake_queued = true;
    queue_.push_back(std::move(core));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  wanted_.notify_one();
}

void ActivityBroadcast::Waker::run() {
  std::vector<std::shared_ptr<detail::BroadcastCore>> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wanted_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      batch.swap(queue_);
      // Cleared before the waking below, so a message sent from here on
      // queues its channel again rather than being missed.
      for (auto& core : batch) core->wake_queued = false;
    }
    for (auto& core : batch) {
      std::lock_guard lock(core->mutex);
      core->wake_all_locked();
    }
    batch.clear();
  }
}

ActivityBroadcast::ActivityBroadcast(std::size_t capacity) : capacity_(capacity) {}

ActivityBroadcast::~ActivityBroadcast() {
  // The receivers that outlive the broadcast read what is left, then Closed.
  std::lock_guard lock(mutex_);
  for (auto& [share_id, core] : channels_) {
    std::lock_guard core_lock(core->mutex);
    core->closed = true;
    core->wake_all_locked();
  }
}

void ActivityBroadcast::send(ActivityMessage message) {
  std::shared_ptr<detail::BroadcastCore> core;
  {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(message.share_id);
    if (it == channels_.end()) return;  // nobody ever listened: dropped
    core = it->second;
  }
  auto shared = std::make_shared<const ActivityMessage>(std::move(message));
  {
    std::lock_guard lock(core->mutex);
    if (core->slots.empty()) return;  // nobody listens: dropped, not queued
    core->ring.push_back(std::move(shared));
    ++core->tail;
    if (core->ring.size() > core->capacity) {
      core->ring.pop_front();
      ++core->head;
    }
    if (core->waiting == 0) return;  // every receiver finds it on its next receive
  }
  waker_.schedule(std::move(core));
}

ActivityReceiver ActivityBroadcast::subscribe(std::string_view share_id) {
  auto slot = std::make_shared<detail::ReceiverSlot>();
  std::lock_guard lock(mutex_);
  auto it = channels_.find(share_id);
  if (it == channels_.end()) {
    it = channels_.emplace(std::string(share_id), std::make_shared<detail::BroadcastCore>(capacity_)).first;
  }
  std::shared_ptr<detail::BroadcastCore> core = it->second;
  std::lock_guard core_lock(core->mutex);
  slot->next = core->tail;
  core->slots.push_back(slot);
  return ActivityReceiver(std::move(core), std::move(slot));
}

std::size_t ActivityBroadcast::receiver_count() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [share_id, core] : channels_) {
    std::lock_guard core_lock(core->mutex);
    count += core->slots.size();
  }
  return count;
}

ActivityReceiver::ActivityReceiver(std::shared_ptr<detail::BroadcastCore> core,
                                   std::shared_ptr<detail::ReceiverSlot> slot)
    : core_(std::move(core)), slot_(std::move(slot)) {}

ActivityReceiver::ActivityReceiver(ActivityReceiver&& other) noexcept
    : core_(std::move(other.core_)), slot_(std::move(other.slot_)) {}

ActivityReceiver& ActivityReceiver::operator=(ActivityReceiver&& other) noexcept {
  if (this != &other) {
    unsubscribe();
    core_ = std::move(other.core_);
    slot_ = std::move(other.slot_);
  }
  return *this;
}

ActivityReceiver::~ActivityReceiver() { unsubscribe(); }

void ActivityReceiver::unsubscribe() {
  if (!slot_) return;
  {
    std::lock_guard lock(core_->mutex);
    auto& slots = core_->slots;
    slots.erase(std::remove(slots.begin(), slots.end(), slot_), slots.end());
    if (slots.empty()) {
      // Nobody can read the held messages any more.
      core_->ring.clear();
      core_->head = core_->tail;
    }
  }
  slot_.reset();
  core_.reset();
}

std::optional<RecvResult> ActivityReceiver::try_recv() {
  if (!slot_) return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
  std::lock_guard lock(core_->mutex);
  return core_->take_locked(*slot_);
}

void ActivityReceiver::close() {
  if (!slot_) return;
  std::lock_guard lock(core_->mutex);
  slot_->closed = true;
  detail::BroadcastCore::wake_locked(*slot_);
}

namespace {

// Withdraws a receive's wake-up from its slot, however the receive ends
// (its coroutine frame may also be destroyed while it waits).
class WakeRegistration {
 public:
  WakeRegistration(detail::BroadcastCore& core, detail::ReceiverSlot& slot) : core_(core), slot_(slot) {}
  WakeRegistration(const WakeRegistration&) = delete;
  WakeRegistration& operator=(const WakeRegistration&) = delete;
  ~WakeRegistration() {
    std::lock_guard lock(core_.mutex);
    core_.set_wake_locked(slot_, nullptr);
  }

 private:
  detail::BroadcastCore& core_;
  detail::ReceiverSlot& slot_;
};

}  // namespace

asio::awaitable<RecvResult> ActivityReceiver::recv() {
  if (!slot_) co_return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
  {
    std::lock_guard lock(core_->mutex);
    if (auto result = core_->take_locked(*slot_)) co_return std::move(*result);
  }
  detail::WakeChannel wake(co_await asio::this_coro::executor, 1);
  WakeRegistration registration(*core_, *slot_);
  for (;;) {
    {
      std::lock_guard lock(core_->mutex);
      if (auto result = core_->take_locked(*slot_)) co_return std::move(*result);
      core_->set_wake_locked(*slot_, &wake);
    }
    // A wake-up sent between the unlock above and this wait stays buffered
    // in the channel, so it is not lost; a stale one only costs a loop.
    auto [error] = co_await wake.async_receive(asio::as_tuple(asio::use_awaitable));
    if (error) co_return std::unexpected(RecvError{RecvError::Kind::Cancelled, 0});
  }
}

}  // namespace quillet::server
