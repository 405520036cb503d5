#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "server/activity_broadcast.hpp"
#include "server/attempt_limiter.hpp"
#include "server/clock.hpp"
#include "server/event_stream_caps.hpp"
#include "server/lock_order.hpp"
#include "server/pairing.hpp"
#include "server/pin_guessing_episode.hpp"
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
  // Budgets of wrong guesses within kWrongPinWindow; past one, the guesses
  // it covers are refused. The host PIN has one budget wherever it is tried
  // (every share's confirm and the owner checks), so that more shares or
  // routes give no more guesses at it; a share's password has a budget of
  // its own. Every wrong guess also spends the budget of the peer that made
  // it, which is smaller: one peer's guessing closes that peer before it
  // closes the host PIN to everyone. Requests through the tunnel carry no
  // peer and share one peer budget.
  // Each is the number of wrong guesses answered as such: the next guess
  // it covers within the window is refused.
  static constexpr std::size_t kHostPinWrongGuesses = 10;
  static constexpr std::size_t kPasswordWrongGuesses = 10;
  static constexpr std::size_t kPeerWrongGuesses = 5;
  static constexpr std::chrono::seconds kWrongPinWindow{60};
  // Guessing that spends the host PIN's budget is one episode while it goes
  // on: the owner is told when it starts, and only again once the budget
  // has stayed open this long since it last opened. Guessing paced to the
  // window spends the budget anew every minute for as long as it lasts; a
  // notice each time would tell the owner nothing new, every minute.
  static constexpr std::chrono::hours kPinGuessingQuiet{1};
  // Clients made when pairing is not required, with neither a secret nor
  // the owner's decision behind them, within kUnattendedClientWindow: every
  // one adds persisted rows, so one peer, and everyone together, may add
  // only so many.
  static constexpr std::size_t kUnattendedClientsPerPeer = 5;
  static constexpr std::size_t kUnattendedClients = 30;
  static constexpr std::chrono::seconds kUnattendedClientWindow{60};
  // Waiting pairing requests per share and per peer.
  static constexpr std::size_t kWaitingRequestsPerShare = 20;
  static constexpr std::size_t kWaitingRequestsPerPeer = 5;
  // Open PIN pairing sessions overall and per peer; anyone on the network
  // can open them. Past a peer's own bound its oldest one closes; past the
  // overall bound a new one is refused (TooManyPairingSessions), so one
  // peer's sessions never close another's.
  static constexpr std::size_t kOpenPairingSessions = 1024;
  static constexpr std::size_t kOpenPairingSessionsPerPeer = 64;
  // A pairing session and a waiting request are forgotten this long after
  // they were opened; a decided request this long after its decision, which
  // leaves its device that long to collect the answer.
  static constexpr std::chrono::minutes kPairingLifetime{10};
  // A device is online while its newest event is younger than this.
  static constexpr std::int64_t kOnlineSeconds = 121;
  // Event streams open at once: per bearer token (a device needs one per
  // page it shows), per peer address, for all requests through the tunnel
  // together, and overall.
  static constexpr EventStreamCaps::Limits kEventStreamLimits{
      .per_token = 16, .per_peer = 64, .without_peer = 256, .overall = 8192};

  static std::shared_ptr<ServerState> create(ServerInfo info, std::vector<Share> shares,
                                             std::shared_ptr<const Clock> clock = system_clock());

  ServerState(Passkey, ServerInfo info, std::vector<Share> shares, std::shared_ptr<const Clock> clock);
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  const ServerInfo& info() const { return info_; }
  ActivityBroadcast& activity_broadcast() { return broadcast_; }
  EventStreamCaps& event_stream_caps() { return event_stream_caps_; }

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

  // Records the event (log and broadcast), then persists.
  void record_activity(std::string_view kind, std::string_view device, std::string_view share_id,
                       std::string_view detail);
  // Records the event without persisting it: for a request that records
  // several events and persists once when it ends.
  void record_activity_unsaved(std::string_view kind, std::string_view device, std::string_view share_id,
                               std::string_view detail);
  // Writes what changed since the last save (tokens, clients and the log)
  // to the store, when one is attached; after a carry-over or a failed
  // save, the whole content. Without a store nothing is written and the
  // changes are forgotten.
  void persist();
  // Newest first.
  std::vector<ActivityEvent> recent_activity() const;

  // All shares on the LAN, the remote ones through the tunnel; by lower-cased name.
  std::vector<Share> shares(Exposure exposure) const;
  const Share* share(std::string_view share_id) const;
  bool has_remote_share() const;
  std::uint64_t connected_devices() const { return connected_devices_.load(); }

  // Pairing (implemented in pairing.cpp, its types in pairing.hpp); `peer`
  // is who asks, for the per-peer budgets and caps. By PIN:
  // UnknownShare, or TooManyPairingSessions past the overall bound.
  std::expected<std::string, PairingError> start_pairing(std::string_view share_id, const PeerKey& peer);
  std::expected<PairingGrant, PairingError> confirm_pairing(std::string_view share_id,
                                                            std::string_view pairing_id, std::string_view pin,
                                                            std::string_view client_name, std::string paired_at,
                                                            const PeerKey& peer);
  // A guess of the host PIN outside pairing (the owner checks), against
  // the same budgets as the confirmations: InvalidPin when it is wrong,
  // TooManyAttempts when the peer's or the host PIN's budget is spent.
  std::expected<void, PairingError> check_host_pin(std::string_view pin, const PeerKey& peer);
  // Whether a guess of the host PIN by `peer` would be refused now.
  bool host_pin_blocked(const PeerKey& peer);
  // Told once per episode, with the number of addresses that guessed wrong
  // within the window, when wrong guesses have spent the host PIN's budget
  // (every right PIN is refused until it opens again); an episode ends once
  // the budget has stayed open for kPinGuessingQuiet. Set before the state
  // serves; it runs on the thread of the guess that spent the budget, with
  // no lock of the state held. The WARN line is logged whether or not one
  // is set, once per episode too.
  void on_pin_guessing(std::function<void(std::size_t addresses)> observer) {
    pin_guessing_observer_ = std::move(observer);
  }
  // Makes this state's guessing part of `episode`, which the runs before
  // and after it share, so that a restart begins no new episode; without
  // one a state has an episode of its own. Set before the state serves.
  void continue_pin_guessing(std::shared_ptr<PinGuessingEpisode> episode) { pin_episode_ = std::move(episode); }

  // Whole seconds (at least 1) until a guess of `peer` at the host PIN, or
  // at the password of `share_id` ("" for none), would be judged again:
  // what a refusal for TooManyAttempts answers as Retry-After.
  std::chrono::seconds guess_retry_after(const PeerKey& peer, std::string_view share_id);
  // The same for a client made without pairing (TooManyAttempts there).
  std::chrono::seconds unattended_retry_after(const PeerKey& peer);
  // Creates a client of the share with its token; records "paired".
  std::string create_client(std::string_view share_id, std::string_view client_name, std::string paired_at);

  // By request:
  std::expected<PairingTicket, PairingError> request_pairing(std::string_view share_id,
                                                             std::string_view client_name,
                                                             std::string paired_at, const PeerKey& peer);
  // The request's status, when it is a request of that share that has not
  // expired.
  std::optional<PollResult> poll_request(std::string_view share_id, std::string_view request_id) const;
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
    // Requests made so far: the next one's PendingRequest::asked.
    std::uint64_t requests_asked = 0;
  };

  // The persisted rows that changed since the last save, by key: a client
  // id names its clients and client_shares rows, a token its tokens and
  // token_client rows. Guarded by maps_mutex_.
  struct UnsavedRows {
    std::set<std::string, std::less<>> client_ids;
    std::set<std::string, std::less<>> tokens;
    // The database may differ from memory beyond these keys (the maps were
    // carried over, or a save failed): the next save rewrites everything.
    bool everything = false;
  };

  // The changed rows as they are now in the maps; maps lock held.
  StateChanges changed_rows_locked(const UnsavedRows& rows) const;

  // Adds a client's four entries and counts it; maps lock held.
  void insert_client_locked(const std::string& share_id, std::string_view client_name, std::string paired_at,
                            const std::string& client_id, const std::string& token);
  // A code that no waiting request holds; maps lock held.
  std::string unique_code_locked() const;
  // The first waiting request with this code; maps lock held.
  PendingRequest* waiting_request_locked(std::string_view code);
  // Forgets the sessions and requests whose time is up; maps lock held.
  void forget_expired_locked();
  bool expired(std::chrono::steady_clock::time_point expires) const;
  // Judges a guess of the host PIN and, for a share with a password, of
  // that password, charging the budgets of what it was tried against.
  std::expected<void, PairingError> judge_guess(std::string_view guess, const Share* share,
                                                const PeerKey& peer);
  // Takes one unattended client from the budgets of `peer` and of everyone;
  // false when one is spent.
  bool take_unattended_client(const PeerKey& peer);
  // Notes a wrong guess of `peer` at the host PIN; wrong_guesses_ held.
  void note_pin_guesser_locked(const PeerKey& peer);
  void record_paired(std::string_view client_name, std::string_view share_id);

  const ServerInfo info_;
  const TextMap<Share> shares_;
  const std::shared_ptr<const Clock> clock_;
  ActivityBroadcast broadcast_;
  AttemptLimiter wrong_guesses_;
  // Guarded by wrong_guesses_' hold: who guessed the host PIN wrong, and
  // when last.
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> pin_guessers_;
  std::shared_ptr<PinGuessingEpisode> pin_episode_ = std::make_shared<PinGuessingEpisode>(kPinGuessingQuiet);
  std::function<void(std::size_t)> pin_guessing_observer_;
  AttemptLimiter unattended_clients_;

  mutable RankedMutex store_mutex_{LockRank::Store};
  std::optional<StateStore> store_;

  mutable RankedMutex maps_mutex_{LockRank::Maps};
  Maps maps_;
  UnsavedRows unsaved_;

  mutable RankedMutex activity_mutex_{LockRank::Activity};
  std::deque<ActivityEvent> activity_;
  // Events appended since the last save.
  std::size_t unsaved_events_ = 0;

  EventStreamCaps event_stream_caps_{kEventStreamLimits};

  // Changed only under the maps lock, so it always equals clients' size.
  std::atomic<std::uint64_t> connected_devices_{0};
};

}  // namespace quillet::server
