#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The two messages of a tunnel's registration: the host's REGISTER and the
// relay's REGISTERED.
namespace quillet::relay {

struct RegisterMsg {
  std::string host_name;
  std::optional<std::string> desired_slug;
  std::uint32_t version = 0;
};

inline constexpr std::uint32_t kProtocolVersion = 1;

// REGISTER's payload read strictly (one JSON record, nothing after it);
// nothing when it is not one, or its version is not kProtocolVersion.
std::optional<RegisterMsg> parse_register(std::string_view payload);

// REGISTERED's payload: {"slug":…,"public_url":…}.
std::string registered_payload(std::string_view slug, std::string_view public_url);

}  // namespace quillet::relay
