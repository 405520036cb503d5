#pragma once

#include <string>
#include <string_view>

// Request targets as the relay logs them: the value of every query
// parameter that may carry a secret (token, code, sessionId, pin,
// password; the name compared decoded and in any letter case) replaced by
// "[redacted]". Headers are never logged.
namespace quillet::relay {

std::string loggable_target(std::string_view target);

}  // namespace quillet::relay
