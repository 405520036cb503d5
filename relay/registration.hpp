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
  // A key of the host's own, the same at every registration with this
  // relay: the slug it is granted stays its own (see SlugLeases). Hosts
  // that do not send it are served as before, their slugs free once their
  // tunnels close.
  std::optional<std::string> host_key;
  // A host that answers the challenge of the relay's 101: the public half
  // of its signing key and its signature over the challenge, in
  // lower-case hexadecimal (server/relay/key_proof.hpp). A host that
  // proves a signing key keeps its slug by that key alone, and a REGISTER
  // seen by anyone on the way is no use to them. It may send its bare
  // `host_key` beside it: whatever that key held passes to the signing key.
  std::optional<std::string> signing_key;
  std::optional<std::string> signature;
};

// A host's key is text of this length, visible ASCII; a shorter one is no
// proof of anything, and REGISTER with one is refused.
inline constexpr std::size_t kMinHostKeyLength = 32;
inline constexpr std::size_t kMaxHostKeyLength = 256;

inline constexpr std::uint32_t kProtocolVersion = 1;

// A fresh challenge for one tunnel's 101: 32 random bytes as 64
// lower-case hexadecimal digits.
std::string draw_challenge();

// REGISTER's payload read strictly (one JSON record, nothing after it);
// nothing when it is not one, its version is not kProtocolVersion, its host
// key is not one, or it carries a signing key whose signature over
// `challenge` does not hold (a REGISTER replayed from another connection).
std::optional<RegisterMsg> parse_register(std::string_view payload, std::string_view challenge);

// REGISTERED's payload: {"slug":…,"public_url":…,"sets_client_address":true}.
std::string registered_payload(std::string_view slug, std::string_view public_url);

}  // namespace quillet::relay
