#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/records.hpp"

// The live copy of every recorded activity event: a multi-receiver channel
// that keeps the newest `capacity` messages. Sending never waits: a receiver
// that falls further behind loses the oldest messages and is told how many
// on its next receive. A message sent while nobody listens is dropped.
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

// One subscriber. Move-only; unsubscribes when destroyed. Used by one task at
// a time, except close(), which any thread may call.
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
  // Closes the channel: receivers read what is left, then Closed.
  ~ActivityBroadcast();

  void send(ActivityMessage message);
  // A new receiver that sees the messages sent from now on.
  ActivityReceiver subscribe();
  std::size_t receiver_count() const;

 private:
  std::shared_ptr<detail::BroadcastCore> core_;
};

}  // namespace quillet::server
