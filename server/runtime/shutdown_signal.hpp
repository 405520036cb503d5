#pragma once

#include <memory>
#include <utility>

#include "server/runtime/asio.hpp"
#include "server/runtime/one_shot.hpp"

namespace quillet::server::runtime {

class ShutdownSignal;

// How a listener stops: Graceful lets each connection finish the request it
// is on; Immediate also ends every connection at once, answers in progress
// included (the owner stopped sharing and relies on it).
enum class ShutdownKind { Graceful, Immediate };

// The host's end of the shutdown channel. Sending fires every receiver, now
// and later; dropping the sender without sending fires them too, gracefully.
class ShutdownSender {
 public:
  ShutdownSender(ShutdownSender&&) noexcept = default;
  ShutdownSender& operator=(ShutdownSender&& other) noexcept;
  ShutdownSender(const ShutdownSender&) = delete;
  ShutdownSender& operator=(const ShutdownSender&) = delete;
  ~ShutdownSender();

  // An Immediate send after a Graceful one still ends the connections.
  void send(ShutdownKind kind = ShutdownKind::Graceful);
  ShutdownSignal subscribe() const;

 private:
  friend std::pair<ShutdownSender, ShutdownSignal> make_shutdown_channel();
  ShutdownSender(std::shared_ptr<OneShot> event, std::shared_ptr<OneShot> immediate)
      : event_(std::move(event)), immediate_(std::move(immediate)) {}
  std::shared_ptr<OneShot> event_;
  std::shared_ptr<OneShot> immediate_;
};

// A receiver: a signal sent before anyone waits stays seen.
class ShutdownSignal {
 public:
  // Completes once the signal is given (true) or the waiting coroutine is
  // cancelled (false).
  asio::awaitable<bool> wait() const { return event_->wait(); }
  bool fired() const { return event_->fired(); }
  // The same for an Immediate shutdown.
  asio::awaitable<bool> wait_immediate() const { return immediate_->wait(); }
  bool immediate() const { return immediate_->fired(); }

 private:
  friend class ShutdownSender;
  friend std::pair<ShutdownSender, ShutdownSignal> make_shutdown_channel();
  ShutdownSignal(std::shared_ptr<OneShot> event, std::shared_ptr<OneShot> immediate)
      : event_(std::move(event)), immediate_(std::move(immediate)) {}
  std::shared_ptr<OneShot> event_;
  std::shared_ptr<OneShot> immediate_;
};

std::pair<ShutdownSender, ShutdownSignal> make_shutdown_channel();

}  // namespace quillet::server::runtime
