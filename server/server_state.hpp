#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "server/activity_broadcast.hpp"
#include "server/attempt_limiter.hpp"
#include "server/clock.hpp"
#include "server/lock_order.hpp"
#include "server/records.hpp"
#include "server/state_store.hpp"

namespace quillet::server {

// The fixed facts of a running host.
struct ServerInfo {
  std::string host_name;
  std::string device_id;
  std::string version;
  std::string master_pin;  // six digits, drawn at every start of the host
  bool pairing_required = true;

  friend bool operator==(const ServerInfo&, const ServerInfo&) = default;
};

// One served share; shares never change while a state lives.
struct Share {
  std::string id;
  std::string name;
  std::string slug;
  std::filesystem::path root;           // canonical, absolute
  std::optional<std::string> password;  // absent or empty: none
  core::ShareMode scope = core::ShareMode::Local;
  bool read_only = false;

  friend bool operator==(const Share&, const Share&) = default;
};

// How a request reached the server.
enum class Exposure : std::uint8_t { Lan = 0, Tunnel = 1 };

// "Lan" or "Tunnel".
std::string_view exposure_name(Exposure exposure);

// Why a pairing operation refused. The HTTP layer maps each kind to its
// status; pairing_error_text gives the answer's text.
enum class PairingError {
  UnknownShare,            // "unknown share"
  InvalidPin,              // "invalid pin or password"
  UnknownPairingId,        // "unknown pairing id"
  TooManyAttempts,         // "too many attempts, try again later"
  TooManyPendingRequests,  // "too many pending requests"
};

std::string_view pairing_error_text(PairingError error);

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

// The shared state of one running host, always held through
// std::shared_ptr. Locks, when more than one is held, are taken in the order
// store, maps, activity (after the desktop's host manager lock); nothing
// records or persists while it holds the maps lock, and no lock is held
// while a coroutine waits. Failures of the state database are logged as WARN
// events of target "quillet_server::state" and the host runs on from memory.
class ServerState {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  static constexpr std::size_t kActivityLimit = 200;
  // Wrong PINs or passwords a pairing session survives (the last one ends it).
  static constexpr unsigned kSessionWrongPins = 5;
  // Wrong PINs a share accepts within kWrongPinWindow before it refuses.
  static constexpr std::size_t kShareWrongPins = 10;
  static constexpr std::chrono::seconds kWrongPinWindow{60};
  // Waiting pairing requests per share.
  static constexpr std::size_t kWaitingRequestsPerShare = 20;
  // Open PIN pairing sessions; anyone on the network can open them, so past
  // this many the oldest ones close.
  static constexpr std::size_t kOpenPairingSessions = 1024;
  // A device is online while its newest event is younger than this.
  static constexpr std::int64_t kOnlineSeconds = 121;

  static std::shared_ptr<ServerState> create(ServerInfo info, std::vector<Share> shares,
                                             std::shared_ptr<const Clock> clock = system_clock());

  ServerState(Passkey, ServerInfo info, std::vector<Share> shares, std::shared_ptr<const Clock> clock);
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  const ServerInfo& info() const { return info_; }
  ActivityBroadcast& activity_broadcast() { return broadcast_; }
  // The budget of the owner PIN checks of the HTTP layer (kShareWrongPins
  // within kWrongPinWindow, keyed as the caller likes).
  AttemptLimiter& owner_pin_attempts() { return owner_pin_attempts_; }

  // Opens and loads the state database. When the open or the load fails
  // the state runs from memory: nothing is attached (a store attached
  // earlier stays) and the maps, log and count keep what they held.
  void attach_store(std::filesystem::path path);
  // Takes the store away, waiting for a save in flight; later persists
  // write nothing. On a restart the old state is detached before the new
  // one attaches, so its late saves cannot overwrite the new rows.
  std::optional<StateStore> detach_store();
  // Replaces the six maps, the log and the count by copies of `previous`'s.
  void carry_over(const ServerState& previous);

  void record_activity(std::string_view kind, std::string_view device, std::string_view share_id,
                       std::string_view detail);
  // Writes tokens, clients and the log to the store, when one is attached.
  void persist();
  // Newest first.
  std::vector<ActivityEvent> recent_activity() const;

  // All shares on the LAN, the remote ones through the tunnel; by lower-cased name.
  std::vector<Share> shares(Exposure exposure) const;
  const Share* share(std::string_view share_id) const;
  bool has_remote_share() const;
  std::uint64_t connected_devices() const { return connected_devices_.load(); }

  // Pairing by PIN.
  std::optional<std::string> start_pairing(std::string_view share_id);
  std::expected<PairingGrant, PairingError> confirm_pairing(std::string_view share_id,
                                                            std::string_view pairing_id, std::string_view pin,
                                                            std::string_view client_name,
                                                            std::string paired_at);
  // Creates a client of the share with its token; records "paired".
  std::string create_client(std::string_view share_id, std::string_view client_name, std::string paired_at);

  // Pairing by request.
  std::expected<PairingTicket, PairingError> request_pairing(std::string_view share_id,
                                                             std::string_view client_name,
                                                             std::string paired_at);
  std::optional<PollResult> poll_request(std::string_view request_id) const;
  bool approve_request(std::string_view code, std::string paired_at);
  bool deny_request(std::string_view code);
  std::vector<PendingCode> pending_codes() const;
  std::vector<PendingRequestInfo> pending_requests() const;

  // Tokens and clients.
  bool token_valid_for(std::string_view token, std::string_view share_id) const;
  std::optional<std::string> client_name_for_token(std::string_view token) const;
  std::vector<PairedDevice> clients() const;
  std::vector<Device> devices() const;
  std::vector<std::string> share_device_names(std::string_view share_id) const;
  // Removes the share's clients, tokens, sessions and requests and saves;
  // returns the removed clients' names.
  std::vector<std::string> revoke_share(std::string_view share_id);

 private:
  // Guarded by maps_mutex_.
  struct Maps {
    TextMap<PairingSession> pairing_sessions;
    // Pairing ids in the order they were opened, oldest first; may still
    // name sessions that ended since.
    std::deque<std::string> session_order;
    TextMap<std::string> tokens;
    TextMap<Client> clients;
    TextMap<std::string> client_shares;
    TextMap<std::string> token_client;
    TextMap<PendingRequest> pending;
  };

  // Adds a client's four entries and counts it; maps lock held.
  void insert_client_locked(const std::string& share_id, std::string_view client_name, std::string paired_at,
                            const std::string& client_id, const std::string& token);
  // A code that no waiting request holds; maps lock held.
  std::string unique_code_locked() const;
  // The first waiting request with this code; maps lock held.
  PendingRequest* waiting_request_locked(std::string_view code);
  void record_paired(std::string_view client_name, std::string_view share_id);

  const ServerInfo info_;
  const TextMap<Share> shares_;
  const std::shared_ptr<const Clock> clock_;
  ActivityBroadcast broadcast_;
  AttemptLimiter pin_attempts_;
  AttemptLimiter owner_pin_attempts_;

  mutable RankedMutex store_mutex_{LockRank::Store};
  std::optional<StateStore> store_;

  mutable RankedMutex maps_mutex_{LockRank::Maps};
  Maps maps_;

  mutable RankedMutex activity_mutex_{LockRank::Activity};
  std::deque<ActivityEvent> activity_;

  // Changed only under the maps lock, so it always equals clients' size.
  std::atomic<std::uint64_t> connected_devices_{0};
};

}  // namespace quillet::server
