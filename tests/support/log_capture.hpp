#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace quillet::test_support {

// Captures every log event, at every level, while it lives; the filter
// goes back to the environment's afterwards.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<core::log::Event> events() const;
  std::vector<core::log::Event> events(core::log::Level level, std::string_view target) const;
  // The messages of events(level, target), in order.
  std::vector<std::string> messages(core::log::Level level, std::string_view target) const;

 private:
  std::shared_ptr<core::log::MemorySink> sink_;
  core::log::SinkRegistration registration_;
};

}  // namespace quillet::test_support
