#pragma once

#include <cstddef>
#include <string_view>

// How a host proves its key to a relay that asks: the relay's 101 carries a
// challenge drawn for that connection, and the host's REGISTER carries the
// public half of an Ed25519 key of its own ("signing_key") and its signature
// of kChallengeContext followed by the challenge ("signature"), both in
// lower-case hexadecimal. A REGISTER seen on the way is then worth nothing:
// the next connection has another challenge, and the key's private half
// never leaves the host. What both ends must agree on is here.
namespace quillet::server::relay {

// The header of the 101 that carries the challenge.
inline constexpr std::string_view kChallengeHeader = "x-quillet-challenge";
// A challenge is visible ASCII of this many characters; the host signs
// nothing else (the relay service sends 32 random bytes as 64 hexadecimal
// digits).
inline constexpr std::size_t kMinChallengeLength = 32;
inline constexpr std::size_t kMaxChallengeLength = 256;
// What the signature covers: this, then the challenge as it came.
inline constexpr std::string_view kChallengeContext = "quillet relay challenge\n";
// Hexadecimal digits of the public key and of the signature.
inline constexpr std::size_t kSigningKeyDigits = 64;
inline constexpr std::size_t kSignatureDigits = 128;

}  // namespace quillet::server::relay
