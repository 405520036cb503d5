#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

// What a host proves to a relay when it registers: a key derived from a
// secret of the host's own (kept by the desktop, see
// desktop/relay_host_secret.hpp) and the relay's tunnel URL, so that the
// same host always shows the same relay the same key, and no relay learns
// what would let it pass for the host at another relay.
namespace quillet::server::relay {

using HostSecret = std::array<std::byte, 32>;

// HMAC-SHA256 of tunnel_url(`relay_address`) under `secret`, as 64
// lower-case hexadecimal characters.
std::string relay_host_key(const HostSecret& secret, std::string_view relay_address);

}  // namespace quillet::server::relay
