#include "tests/support/ready_line.hpp"

namespace quillet::test_support {

std::expected<void, std::string> read_ready_line(ChildProcess& child, std::chrono::milliseconds timeout,
                                                 const std::function<std::string()>& log,
                                                 const std::function<void(const nlohmann::json&)>& take) {
  auto line = child.read_line(timeout);
  if (!line) return std::unexpected("no ready line: " + line.error() + "\nlog:\n" + log());
  try {
    take(nlohmann::json::parse(*line));
  } catch (const std::exception& error) {
    return std::unexpected("unreadable ready line " + *line + ": " + error.what() + "\nlog:\n" + log());
  }
  return {};
}

}  // namespace quillet::test_support
