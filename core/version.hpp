#pragma once

#include <string_view>

namespace quillet::core {

// The version of the program: what its API answers, what its log says at
// start-up and what a running host reports as its own.
inline constexpr std::string_view kVersion = "0.1.0";

}  // namespace quillet::core
