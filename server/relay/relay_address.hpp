#pragma once

#include <string>
#include <string_view>

// Which relay to use and which public name to ask it for.
namespace quillet::server::relay {

// The relay used when QUILLET_RELAY_URL is not set: a build setting
// (QUILLET_DEFAULT_RELAY_URL). No public relay runs for this project, so
// its default lies in the reserved ".invalid" domain and never resolves.
std::string_view default_relay_endpoint();

inline constexpr const char* kRelayUrlVariable = "QUILLET_RELAY_URL";

// QUILLET_RELAY_URL exactly as set (no trimming, no check of its form) when
// it is valid UTF-8 and not empty; otherwise the default endpoint. Read
// anew at every call.
std::string relay_url();

// Every trailing "/" of the address removed, then "/__tunnel".
std::string tunnel_url(std::string_view relay_address);

// "<label>-<id part>", or the label alone when the id part is empty. The
// label is the host name with each character that is not an ASCII letter or
// digit turned into "-", lower-cased, runs of "-" folded and trimmed, or
// "quillet" when nothing is left; the id part is the first 12 ASCII letters
// and digits of the device id, lower-cased.
std::string desired_slug(std::string_view device_id, std::string_view host_name);

}  // namespace quillet::server::relay
