#pragma once

#include <memory>
#include <utility>

#include "server/runtime/asio.hpp"
#include "server/runtime/one_shot.hpp"

namespace quillet::server::runtime {

class ShutdownSignal;

// The host's end of the shutdown channel. Sending fires every receiver, now
// and later; dropping the sender without sending fires them too.
class ShutdownSender {
 public:
  ShutdownSender(ShutdownSender&&) noexcept = default;
  ShutdownSender& operator=(ShutdownSender&& other) noexcept;
  ShutdownSender(const ShutdownSender&) = delete;
  ShutdownSender& operator=(const ShutdownSender&) = delete;
  ~ShutdownSender();

  void send();
  ShutdownSignal subscribe() const;

 private:
  friend std::pair<ShutdownSender, ShutdownSignal> make_shutdown_channel();
  explicit ShutdownSender(std::shared_ptr<OneShot> event) : event_(std::move(event)) {}
  std::shared_ptr<OneShot> event_;
};

// A receiver: a signal sent before anyone waits stays seen.
class ShutdownSignal {
 public:
  // Completes once the signal is given (true) or the waiting coroutine is
  // cancelled (false).
  asio::awaitable<bool> wait() const { return event_->wait(); }
  bool fired() const { return event_->fired(); }

 private:
  friend class ShutdownSender;
  friend std::pair<ShutdownSender, ShutdownSignal> make_shutdown_channel();
  explicit ShutdownSignal(std::shared_ptr<OneShot> event) : event_(std::move(event)) {}
  std::shared_ptr<OneShot> event_;
};

std::pair<ShutdownSender, ShutdownSignal> make_shutdown_channel();

}  // namespace quillet::server::runtime
