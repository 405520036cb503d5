#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/records.hpp"

// The live copy of every recorded activity event: for each share a
// multi-receiver channel that keeps the newest `capacity` messages of that
// share. Sending never waits: a receiver that falls further behind loses the
// oldest messages and is told how many on its next receive. A message sent
// while nobody listens to its share is dropped.
//
// Receivers belong to one share, so a message wakes only the receivers of
// its own share, and a busy share cannot push a quiet share's receivers into
// lag. The waking itself is done by the broadcast's own thread, so a sender
// (the request that recorded the event) pays for one push into the ring
// whatever the number of receivers.
namespace quillet::server {

struct ActivityMessage {
  std::string share_id;
  ActivityEvent event;

  friend bool operator==(const ActivityMessage&, const ActivityMessage&) = default;
};

// Why a receive gave no message.
struct RecvError {
  enum class Kind {
    Lagged,     // `missed` messages were overwritten; the next receive goes on
    Closed,     // the broadcast was released (and drained) or the receiver closed
    Cancelled,  // the wait was cancelled; nothing was lost, the receiver goes on
  };
  Kind kind = Kind::Closed;
  std::uint64_t missed = 0;

  friend bool operator==(const RecvError&, const RecvError&) = default;
};

using RecvResult = std::expected<ActivityMessage, RecvError>;

namespace detail {
struct BroadcastCore;
struct ReceiverSlot;
}  // namespace detail

// One subscriber of one share. Move-only; unsubscribes when destroyed. Used
// by one task at a time, except close(), which any thread may call.
class ActivityReceiver {
 public:
  ActivityReceiver(ActivityReceiver&&) noexcept;
  ActivityReceiver& operator=(ActivityReceiver&&) noexcept;
  ActivityReceiver(const ActivityReceiver&) = delete;
  ActivityReceiver& operator=(const ActivityReceiver&) = delete;
  ~ActivityReceiver();

  // Waits for the next message. The sender may run on any thread or
  // io_context. Per-operation cancellation (for example racing it against a
  // timer with the awaitable operators) ends the wait with Cancelled.
  boost::asio::awaitable<RecvResult> recv();
  // The next message without waiting; nullopt when none is there yet.
  std::optional<RecvResult> try_recv();
  // Ends this receiver: a waiting and every later receive answer Closed.
  void close();

 private:
  friend class ActivityBroadcast;
  ActivityReceiver(std::shared_ptr<detail::BroadcastCore> core, std::shared_ptr<detail::ReceiverSlot> slot);
  void unsubscribe();

  std::shared_ptr<detail::BroadcastCore> core_;
  std::shared_ptr<detail::ReceiverSlot> slot_;
};

class ActivityBroadcast {
 public:
  static constexpr std::size_t kCapacity = 64;

  explicit ActivityBroadcast(std::size_t capacity = kCapacity);
  ActivityBroadcast(const ActivityBroadcast&) = delete;
  ActivityBroadcast& operator=(const ActivityBroadcast&) = delete;
  // Closes every channel: receivers read what is left, then Closed.
  ~ActivityBroadcast();

  // Into the channel of the message's share; returns before any receiver
  // is woken.
  void send(ActivityMessage message);
  // A new receiver of `share_id`'s messages sent from now on. A channel is
  // kept for every share id ever subscribed (the server state subscribes
  // only ids of its shares).
  ActivityReceiver subscribe(std::string_view share_id);
  // Receivers of every share.
  std::size_t receiver_count() const;

 private:
  // Wakes the waiting receivers of the channels handed to it, on a thread
  // of its own, started by the first channel that needs it.
  class Waker {
   public:
    Waker() = default;
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    ~Waker();
    void schedule(std::shared_ptr<detail::BroadcastCore> core);

   private:
    void run();

    std::mutex mutex_;
    std::condition_variable wanted_;
    std::vector<std::shared_ptr<detail::BroadcastCore>> queue_;
    bool stopping_ = false;
    std::thread thread_;
  };

  const std::size_t capacity_;
  mutable std::mutex mutex_;  // guards channels_; taken before a channel's own
  std::map<std::string, std::shared_ptr<detail::BroadcastCore>, std::less<>> channels_;
  Waker waker_;
};

}  // namespace quillet::server
