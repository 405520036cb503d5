#include "tests/support/log_capture.hpp"

namespace quillet::test_support {

LogCapture::LogCapture()
    : sink_(std::make_shared<core::log::MemorySink>()), registration_(core::log::add_sink(sink_)) {
  core::log::set_filter(*core::log::Filter::parse("trace"));
}

LogCapture::~LogCapture() { core::log::set_filter(core::log::Filter::from_env()); }

std::vector<core::log::Event> LogCapture::events() const { return sink_->events(); }

std::vector<core::log::Event> LogCapture::events(core::log::Level level, std::string_view target) const {
  std::vector<core::log::Event> found;
  for (auto& event : sink_->events()) {
    if (event.level == level && event.target == target) found.push_back(std::move(event));
  }
  return found;
}

std::vector<std::string> LogCapture::messages(core::log::Level level, std::string_view target) const {
  std::vector<std::string> found;
  for (auto& event : events(level, target)) found.push_back(std::move(event.message));
  return found;
}

}  // namespace quillet::test_support
