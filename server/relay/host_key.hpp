#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "server/relay/messages.hpp"

// What a host proves to a relay when it registers, all derived from a
// secret of the host's own (kept by the desktop, see
// desktop/relay_host_secret.hpp) and the relay's tunnel URL, so that the
// same host always shows the same relay the same keys, and no relay learns
// what would let it pass for the host at another relay:
// - an Ed25519 signing key, whose signature over the challenge of a relay
//   that sends one (key_proof.hpp) proves the host without handing over
//   anything a listener could use at the next connection;
// - the bare key, for a relay that sends no challenge: whoever sees it on
//   the way can show it too, so it is never sent where a challenge came.
// Each is nothing when OpenSSL fails to make it, never a key of zeros.
namespace quillet::server::relay {

using HostSecret = std::array<std::byte, 32>;

// The bare key: HMAC-SHA256 of tunnel_url(`relay_address`) under `secret`,
// as 64 lower-case hexadecimal characters.
std::optional<std::string> relay_host_key(const HostSecret& secret, std::string_view relay_address);

// The public half of the signing key for `relay_address`, as 64 lower-case
// hexadecimal characters. Its private half is HMAC-SHA256 of
// "signing key\n" and the tunnel URL under `secret`: never the bare key.
std::optional<std::string> relay_signing_key(const HostSecret& secret, std::string_view relay_address);

// Whether the value of a 101's challenge header is a challenge the host
// signs: kMinChallengeLength to kMaxChallengeLength visible ASCII
// characters.
bool is_challenge(std::string_view text);

// The signing key for `relay_address` and its signature of the challenge
// context and `challenge`; nothing when `challenge` is not one.
std::optional<ChallengeProof> prove_challenge(const HostSecret& secret, std::string_view relay_address,
                                              std::string_view challenge);

}  // namespace quillet::server::relay
