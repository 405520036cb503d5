#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/records.hpp"

// The pairing half of ServerState (pairing.cpp): how a device becomes a
// client of a share, by the host PIN or a share's password, or by a request
// that the owner decides. These are the types its operations answer with.
namespace quillet::server {

// Why a pairing operation refused. The API maps each kind to its status;
// pairing_error_text gives the answer's text.
enum class PairingError {
  UnknownShare,            // "unknown share"
  InvalidPin,              // "invalid pin or password"
  UnknownPairingId,        // "unknown pairing id"
  TooManyAttempts,         // "too many attempts, try again later"
  TooManyPendingRequests,  // "too many pending requests"
  TooManyPairingSessions,  // "too many pairing sessions, try again later"
};

std::string_view pairing_error_text(PairingError error);

// Whom the per-peer budgets and caps of pairing count a call against: a
// peer's address, or the one key that every request through the tunnel
// shares (handlers::peer_key makes it from a request).
struct PeerKey {
  std::string text;

  friend bool operator==(const PeerKey&, const PeerKey&) = default;
};

// A successful PIN pairing.
struct PairingGrant {
  std::string token;
  std::string client_id;
};

// A new pairing request: the id the device polls with, the code it shows.
struct PairingTicket {
  std::string request_id;
  std::string code;
};

struct PollResult {
  PendingStatus status = PendingStatus::Pending;
  std::optional<std::string> token;  // present once approved
};

// A waiting request as the administration route and the desktop list it.
struct PendingCode {
  std::string code;
  std::string client_name;

  friend bool operator==(const PendingCode&, const PendingCode&) = default;
};

}  // namespace quillet::server
