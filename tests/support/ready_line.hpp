#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "tests/support/subprocess.hpp"

namespace quillet::test_support {

// Waits for the JSON line a test process prints once it is ready and hands
// it to `take`, which reads the members it needs with at() and get(). The
// error says what went wrong (no line, not JSON, a member missing or of
// another type) and adds `log()`, what the process has logged so far.
std::expected<void, std::string> read_ready_line(ChildProcess& child, std::chrono::milliseconds timeout,
                                                 const std::function<std::string()>& log,
                                                 const std::function<void(const nlohmann::json&)>& take);

}  // namespace quillet::test_support
