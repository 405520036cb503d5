#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "server/relay/frame.hpp"
#include "server/runtime/one_shot.hpp"

// The tunnel's outgoing frames: many senders (the reader and every serving
// task), one receiver (the writer), first in first out, at most `capacity`
// frames at once, counting those the writer has taken and not yet sent. A
// sender waits for room (until half the queue is free), so a slow
// connection slows the tasks that produce frames instead of filling memory.
//
// Ends: the receiver sees the end once every sender is gone and the queue is
// empty. Closing the receiving end (the writer stopping, or the tunnel being
// released) drops what is queued, wakes every waiting sender and fails every
// later push.
namespace quillet::server::relay {

class FrameQueue : public std::enable_shared_from_this<FrameQueue> {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  class Sender;

  // The queue and its first sender.
  static std::pair<std::shared_ptr<FrameQueue>, Sender> create(std::size_t capacity);
  FrameQueue(Passkey, std::size_t capacity);
  ~FrameQueue();

  // A handle that keeps the queue open for the receiver while it lives.
  class Sender {
   public:
    Sender(const Sender& other);
    Sender(Sender&& other) noexcept;
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender();

    // Waits for room, then queues the frame; false once the receiving end is
    // closed (the frame is dropped). (The frame is given in parts: g++ 12
    // destroys an aggregate made inside a co_await expression twice.)
    boost::asio::awaitable<bool> push(FrameKind kind, std::uint32_t request_id, std::string payload = {}) const;
    // Fires when the receiving end closes: tasks that wait on something else
    // (an event stream) race it.
    runtime::OneShot& receiver_closed() const { return queue_->closed_; }
    // Up to `count` payload buffers that the writer is done with (empty,
    // their room kept), appended to `out`.
    void take_spares(std::vector<std::string>& out, std::size_t count) const;

   private:
    friend class FrameQueue;
    explicit Sender(std::shared_ptr<FrameQueue> queue);
    std::shared_ptr<FrameQueue> queue_;
  };

  // The next frame, waiting as long as needed; nothing once every sender is
  // gone and the queue is empty, or once the receiving end is closed.
  boost::asio::awaitable<std::optional<RelayFrame>> pop();
  // The frames queued, at most `most` (at least one, waiting as long as
  // needed), appended to `out`; false where pop gives nothing. They still
  // take room until sent() says they are gone.
  boost::asio::awaitable<bool> pop_batch(std::vector<RelayFrame>& out, std::size_t most);
  // The frames of pop_batch have been sent (or dropped); their payload
  // buffers are kept for the next pieces of a stream (see take_spares), so
  // that a download does not allocate and free a buffer per piece, which
  // makes the allocator give memory back to the system and take it again
  // all the time.
  void sent(std::vector<RelayFrame>& frames);
  // Closes the receiving end; any thread may call it.
  void close_receiver();

  // Frames not sent yet: queued, or taken by the writer.
  std::size_t size() const;

 private:
  struct Waiter;
  // Wakes one waiter, or all, outside the lock.
  static void wake(std::vector<std::shared_ptr<Waiter>> waiters);
  // With the lock held: the waiting senders, once half the room is free.
  std::vector<std::shared_ptr<Waiter>> senders_to_wake_locked();

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<RelayFrame> frames_;
  std::size_t taken_ = 0;  // by pop_batch, not yet sent
  std::vector<std::string> spares_;  // at most capacity_ / 2
  std::size_t senders_ = 0;
  bool receiver_closed_ = false;
  std::shared_ptr<Waiter> receiver_waiting_;
  std::deque<std::shared_ptr<Waiter>> senders_waiting_;
  runtime::OneShot closed_;
};

}  // namespace quillet::server::relay
