/*
 * Sender and signals share ownership of two one-shot events, one fired by every shutdown and one
 * by Immediate alone.
 */
#include "server/runtime/shutdown_signal.hpp"

namespace quillet::server::runtime {

ShutdownSender& ShutdownSender::operator=(ShutdownSender&& other) noexcept {
  if (this != &other) {
    // Listeners of the replaced channel lose their sender here, so they are stopped gracefully
    // first.
    if (event_) event_->fire();
    event_ = std::move(other.event_);
    immediate_ = std::move(other.immediate_);
  }
  return *this;
}

ShutdownSender::~ShutdownSender() {
  // Null once moved from, so only the current owner fires; after send() this changes nothing.
  if (event_) event_->fire();
}

void ShutdownSender::send(ShutdownKind kind) {
  // Immediate first, so that a listener woken by the signal already sees it.
  if (kind == ShutdownKind::Immediate && immediate_) immediate_->fire();
  if (event_) event_->fire();
}

ShutdownSignal ShutdownSender::subscribe() const { return ShutdownSignal(event_, immediate_); }

std::pair<ShutdownSender, ShutdownSignal> make_shutdown_channel() {
  auto event = std::make_shared<OneShot>();
  auto immediate = std::make_shared<OneShot>();
  return {ShutdownSender(event, immediate), ShutdownSignal(event, immediate)};
}

}  // namespace quillet::server::runtime
