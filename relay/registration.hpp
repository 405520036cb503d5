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
  // A host that answers the challenge of the relay's 101: the public half
  // of its signing key and its signature over the challenge, in
  // lower-case hexadecimal (server/relay/key_proof.hpp). Its slug carries
  // the key's fingerprint (slug.hpp), and a REGISTER seen by anyone on the
  // way is no use to them. A bare `host_key`, which hosts send to relays
  // that do not challenge, proves nothing to one that does: anyone who saw
  // it once could send it too. It is not read, and its host is keyless.
  std::optional<std::string> signing_key;
  std::optional<std::string> signature;
};

// A REGISTER read and checked: the message, and the fingerprint of the
// key its host proved (none for a host without one).
struct Registering {
  RegisterMsg message;
  std::optional<std::string> fingerprint;
};

inline constexpr std::uint32_t kProtocolVersion = 1;

// A fresh challenge for one tunnel's 101: 32 random bytes as 64
// lower-case hexadecimal digits.
std::string draw_challenge();

// REGISTER's payload read strictly (one JSON record, nothing after it);
// nothing when it is not one, its version is not kProtocolVersion, or it
// carries a signing key or a signature whose proof over `challenge` does
// not hold (a REGISTER replayed from another connection, or a host that
// signs wrongly and should be told rather than served as keyless).
std::optional<Registering> parse_register(std::string_view payload, std::string_view challenge);

// REGISTERED's payload: {"slug":…,"public_url":…,"sets_client_address":true}.
std::string registered_payload(std::string_view slug, std::string_view public_url);

}  // namespace quillet::relay
