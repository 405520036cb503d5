/*
 * Lets tests control time and read back what the state logged, and builds plain Share and
 * ServerInfo records with fixed values. Tests move the clock by hand, and its times are kept as
 * raw tick counts so that atomics can hold them. The log capture works only while its object
 * lives, so it must be created before the code whose warnings are wanted.
 */
#pragma once

// Helpers shared by the server-state tests: a temporary folder, a clock that
// moves only when told, and a capture of the state's log events.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/log.hpp"
#include "server/clock.hpp"
#include "server/server_state.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::server::testing_support {

using TempFolder = ::quillet::test_support::TempDir;

// Starts at a fixed UTC moment; both clocks advance together.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start)
      : utc_(start.time_since_epoch().count()) {}

  std::chrono::system_clock::time_point utc_now() const override {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(utc_.load()));
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(steady_.load()));
  }
  // Each clock gets the step in its own tick size, and duration_cast drops what does not fit: with
  // a microsecond system clock, 1500 ns moves UTC by one tick.
  void advance(std::chrono::nanoseconds by) {
    utc_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by).count();
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by).count();
  }

 private:
  std::atomic<std::chrono::system_clock::rep> utc_;
  std::atomic<std::chrono::steady_clock::rep> steady_{0};
};

// 2025-03-01T09:15:02Z
inline std::chrono::system_clock::time_point fixed_moment() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1740820502));
}

// Collects the WARN events of the state's target while it lives.
class StateLog {
 public:
  StateLog() : sink_(std::make_shared<core::log::MemorySink>()), registration_(core::log::add_sink(sink_)) {}
  std::vector<std::string> warnings() const {
    std::vector<std::string> messages;
    for (const auto& event : sink_->events()) {
      if (event.level == core::log::Level::Warn && event.target == "quillet_server::state") {
        messages.push_back(event.message);
      }
    }
    return messages;
  }

 private:
  // Declared before registration_, so the sink exists when it is registered and is still there
  // while the registration is taken down.
  std::shared_ptr<core::log::MemorySink> sink_;
  core::log::SinkRegistration registration_;
};

inline Share make_share(std::string id, std::string name, core::ShareMode scope = core::ShareMode::Local,
                        bool read_only = false, std::optional<std::string> password = std::nullopt) {
  // name is copied, not moved, because it fills two fields and the folder: Alpha gives /srv/Alpha.
  return Share{std::move(id),       name,  name,     std::filesystem::path("/srv") / name,
               std::move(password), scope, read_only};
}

inline ServerInfo make_info(bool pairing_required = true) {
  return ServerInfo{"host", "00000000-0000-4000-8000-000000000000", "0.1.0", "123456", pairing_required};
}

}  // namespace quillet::server::testing_support
