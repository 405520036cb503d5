#include "server/runtime/shutdown_signal.hpp"

namespace quillet::server::runtime {

ShutdownSender& ShutdownSender::operator=(ShutdownSender&& other) noexcept {
  if (this != &other) {
    if (event_) event_->fire();
    event_ = std::move(other.event_);
  }
  return *this;
}

ShutdownSender::~ShutdownSender() {
  if (event_) event_->fire();
}

void ShutdownSender::send() {
  if (event_) event_->fire();
}

ShutdownSignal ShutdownSender::subscribe() const { return ShutdownSignal(event_); }

std::pair<ShutdownSender, ShutdownSignal> make_shutdown_channel() {
  auto event = std::make_shared<OneShot>();
  return {ShutdownSender(event), ShutdownSignal(event)};
}

}  // namespace quillet::server::runtime
