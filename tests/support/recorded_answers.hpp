#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/responder.hpp"
#include "tests/support/eventually.hpp"

// A recording answer channel for tests of the command table and the shell
// calls: each responder() is one call; its answers are kept in the order they
// come. Only for binaries that link quillet_desktop_lib.
namespace quillet::test_support {

class RecordedAnswers {
 public:
  // The responder of a new call; calls are numbered from 0.
  desktop::shell::Responder responder() {
    std::lock_guard lock(mutex_);
    const std::size_t call = per_call_.size();
    per_call_.emplace_back();
    return desktop::shell::Responder([this, call](desktop::shell::Answer answer) {
      std::lock_guard lock(mutex_);
      per_call_[call].push_back(answer);
      order_.push_back(call);
      changed_.notify_all();
    });
  }

  // The answer of `call` once it has come (none after `limit`).
  std::optional<desktop::shell::Answer> answer(std::size_t call,
                                               std::chrono::milliseconds limit = kWaitLimit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return call < per_call_.size() && !per_call_[call].empty(); })) {
      return std::nullopt;
    }
    return per_call_[call].front();
  }
  // How many answers `call` got so far.
  std::size_t answers_of(std::size_t call) const {
    std::lock_guard lock(mutex_);
    return call < per_call_.size() ? per_call_[call].size() : 0;
  }
  // The calls in the order they were answered.
  std::vector<std::size_t> order() const {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<desktop::shell::Answer>> per_call_;
  std::vector<std::size_t> order_;
};

}  // namespace quillet::test_support
