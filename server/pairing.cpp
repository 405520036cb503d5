// Pairing sessions, pairing requests, clients and tokens of ServerState.
// Map work happens under the maps lock; the "paired" event is recorded (and
// the state saved) only after that lock is released.

#include "server/pairing.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "core/codes.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/uuid.hpp"
#include "server/server_state.hpp"

namespace quillet::server {

namespace {

constexpr std::string_view kPairedKind = "paired";
constexpr std::string_view kPairingLogTarget = "quillet_server::state";
constexpr std::string_view kPinGuessingLog =
    "the host PIN's budget of wrong guesses is spent: every PIN is refused until it opens";
constexpr std::string_view kPairedDetail = "paired this device";
constexpr std::string_view kMadeRoomLog = "a waiting pairing request was dropped to make room for a newer one";

// Keys of the budgets, each kind with its own prefix so that no peer's
// text can name another budget.
constexpr std::string_view kHostPinKey = "host-pin";
std::string password_key(std::string_view share_id) { return "password:" + std::string(share_id); }
std::string peer_budget_key(const PeerKey& peer) { return "peer:" + peer.text; }
constexpr std::string_view kEveryoneKey = "everyone";

bool has_password(const Share& share) { return share.password && !share.password->empty(); }

// A budget is spent once it holds more than its allowance: one of
// `wrong_guesses` is spent by the last wrong guess it answers as such.
AttemptBudget guess_budget(std::string_view key, std::size_t wrong_guesses) { return {key, wrong_guesses - 1}; }

// Whole seconds from `from` to `to`, truncated toward zero.
std::int64_t whole_seconds_between(core::UnixTime from, core::UnixTime to) {
  std::int64_t seconds = to.seconds - from.seconds;
  const std::int64_t nanos = static_cast<std::int64_t>(to.nanos) - static_cast<std::int64_t>(from.nanos);
  if (seconds > 0 && nanos < 0) --seconds;
  if (seconds < 0 && nanos > 0) ++seconds;
  return seconds;
}

}  // namespace

std::string_view pairing_error_text(PairingError error) {
  switch (error) {
    case PairingError::UnknownShare:
      return "unknown share";
    case PairingError::InvalidPin:
      return "invalid pin or password";
    case PairingError::UnknownPairingId:
      return "unknown pairing id";
    case PairingError::TooManyAttempts:
      return "too many attempts, try again later";
    case PairingError::TooManyPendingRequests:
      return "too many pending requests";
    case PairingError::TooManyPairingSessions:
      return "too many pairing sessions, try again later";
  }
  return "unknown share";
}

void ServerState::insert_client_locked(const std::string& share_id, std::string_view client_name,
                                       std::string paired_at, const std::string& client_id,
                                       const std::string& token) {
  const Share* target = share(share_id);
  const Permission permission =
      (target == nullptr || target->read_only) ? Permission::ReadOnly : Permission::Full;
  maps_.clients.insert_or_assign(
      client_id, Client{client_id, std::string(client_name), std::move(paired_at), permission});
  maps_.tokens.insert_or_assign(token, share_id);
  maps_.client_shares.insert_or_assign(client_id, share_id);
  maps_.token_client.insert_or_assign(token, client_id);
  unsaved_.client_ids.insert(client_id);
  unsaved_.tokens.insert(token);
  connected_devices_.store(maps_.clients.size());
}

std::string ServerState::unique_code_locked() const {
  std::set<std::string_view> held;
  for (const auto& [id, request] : maps_.pending) {
    if (request.status == PendingStatus::Pending) held.insert(request.code);
  }
  // Codes of waiting requests are unique, so an approval by code can never
  // pick another device's request. At most kWaitingRequestsPerShare per
  // share are held, a small part of the 100,000 codes.
  for (;;) {
    std::string code = core::five_digit_code();
    if (!held.contains(code)) return code;
  }
}

PendingRequest* ServerState::waiting_request_locked(std::string_view code) {
  for (auto& [id, request] : maps_.pending) {
    if (request.status == PendingStatus::Pending && request.code == code) return &request;
  }
  return nullptr;
}

bool ServerState::expired(std::chrono::steady_clock::time_point expires) const {
  return clock_->steady_now() >= expires;
}

void ServerState::forget_expired_locked() {
  std::erase_if(maps_.pairing_sessions, [&](const auto& entry) { return expired(entry.second.expires); });
  std::erase_if(maps_.pending, [&](const auto& entry) { return expired(entry.second.expires); });
}

std::expected<void, PairingError> ServerState::judge_guess(std::string_view guess, const Share* share,
                                                           const PeerKey& peer) {
  const std::string peer_key = peer_budget_key(peer);
  const std::string share_key = share != nullptr ? password_key(share->id) : std::string{};
  const AttemptBudget peer_budget = guess_budget(peer_key, kPeerWrongGuesses);
  const AttemptBudget pin_budget = guess_budget(kHostPinKey, kHostPinWrongGuesses);
  const AttemptBudget password_budget = guess_budget(share_key, kPasswordWrongGuesses);
  const bool password_set = share != nullptr && has_password(*share);
  // Set when this guess spent the host PIN's budget: how many addresses
  // guessed within the window.
  std::optional<std::size_t> episode_began;
  // The check, the comparison and the charge happen in one hold, so that
  // guesses racing each other cannot all pass a budget with one left.
  auto judged = wrong_guesses_.hold([&](AttemptLimiter::Ledger& ledger) -> std::expected<void, PairingError> {
    if (ledger.spent(peer_budget)) return std::unexpected(PairingError::TooManyAttempts);
    const bool pin_open = !ledger.spent(pin_budget);
    const bool password_open = password_set && !ledger.spent(password_budget);
    if (!pin_open && !password_open) return std::unexpected(PairingError::TooManyAttempts);
    if ((pin_open && core::constant_time_eq(guess, info_.master_pin)) ||
        (password_open && core::constant_time_eq(guess, *share->password))) {
      return {};
    }
    ledger.charge(peer_budget);
    if (pin_open) {
      ledger.charge(pin_budget);
      note_pin_guesser_locked(peer);
      // It was open before this guess: now spent, it was this one.
      if (ledger.spent(pin_budget)) {
        const auto now = clock_->steady_now();
        if (pin_episode_->spent(now, now + ledger.reopens_in(pin_budget))) episode_began = pin_guessers_.size();
      }
    }
    if (password_open) ledger.charge(password_budget);
    // With the host PIN's budget spent the guess was not compared with it,
    // so "invalid" would mislead whoever typed the right PIN.
    return std::unexpected(pin_open ? PairingError::InvalidPin : PairingError::TooManyAttempts);
  });
  if (episode_began) {
    core::log::warn(kPairingLogTarget, kPinGuessingLog, {{"addresses", std::to_string(*episode_began)}});
    if (pin_guessing_observer_) pin_guessing_observer_(*episode_began);
  }
  return judged;
}

void ServerState::note_pin_guesser_locked(const PeerKey& peer) {
  const auto now = clock_->steady_now();
  std::erase_if(pin_guessers_, [&](const auto& entry) { return now - entry.second >= kWrongPinWindow; });
  pin_guessers_.insert_or_assign(peer.text, now);
}

std::expected<void, PairingError> ServerState::check_host_pin(std::string_view pin, const PeerKey& peer) {
  return judge_guess(pin, nullptr, peer);
}

bool ServerState::host_pin_blocked(const PeerKey& peer) {
  const std::string peer_key = peer_budget_key(peer);
  return wrong_guesses_.hold([&](AttemptLimiter::Ledger& ledger) {
    return ledger.spent(guess_budget(peer_key, kPeerWrongGuesses)) ||
           ledger.spent(guess_budget(kHostPinKey, kHostPinWrongGuesses));
  });
}

namespace {

// Rounded up, so that a client waiting that long is not refused again.
std::chrono::seconds retry_seconds(std::chrono::steady_clock::duration wait) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait);
  return std::max(seconds, std::chrono::seconds(1));
}

}  // namespace

std::chrono::seconds ServerState::guess_retry_after(const PeerKey& peer, std::string_view share_id) {
  const std::string peer_key = peer_budget_key(peer);
  const Share* target = share_id.empty() ? nullptr : share(share_id);
  const std::string share_key = target != nullptr ? password_key(target->id) : std::string{};
  const bool password_set = target != nullptr && has_password(*target);
  return wrong_guesses_.hold([&](AttemptLimiter::Ledger& ledger) {
    // The peer's own budget is looked at first; past it, whichever of the
    // secrets opens first lets a guess be judged.
    auto wait = ledger.reopens_in(guess_budget(peer_key, kPeerWrongGuesses));
    if (wait == std::chrono::steady_clock::duration::zero()) {
      wait = ledger.reopens_in(guess_budget(kHostPinKey, kHostPinWrongGuesses));
      if (password_set) {
        wait = std::min(wait, ledger.reopens_in(guess_budget(share_key, kPasswordWrongGuesses)));
      }
    }
    return retry_seconds(wait);
  });
}

std::chrono::seconds ServerState::unattended_retry_after(const PeerKey& peer) {
  const std::string peer_key = peer_budget_key(peer);
  return unattended_clients_.hold([&](AttemptLimiter::Ledger& ledger) {
    return retry_seconds(std::max(ledger.reopens_in({peer_key, kUnattendedClientsPerPeer - 1}),
                                  ledger.reopens_in({kEveryoneKey, kUnattendedClients - 1})));
  });
}

bool ServerState::take_unattended_client(const PeerKey& peer) {
  const std::string peer_key = peer_budget_key(peer);
  // A budget is spent once it holds more than its allowance: these hold
  // exactly the bound.
  const AttemptBudget peer_budget{peer_key, kUnattendedClientsPerPeer - 1};
  const AttemptBudget everyone_budget{kEveryoneKey, kUnattendedClients - 1};
  return unattended_clients_.hold([&](AttemptLimiter::Ledger& ledger) {
    if (ledger.spent(peer_budget) || ledger.spent(everyone_budget)) return false;
    ledger.charge(peer_budget);
    ledger.charge(everyone_budget);
    return true;
  });
}

void ServerState::record_paired(std::string_view client_name, std::string_view share_id) {
  record_activity(kPairedKind, client_name, share_id, kPairedDetail);
}

std::expected<std::string, PairingError> ServerState::start_pairing(std::string_view share_id,
                                                                    const PeerKey& peer) {
  if (share(share_id) == nullptr) return std::unexpected(PairingError::UnknownShare);
  std::string pairing_id = core::new_uuid_v4();
  std::lock_guard lock(maps_mutex_);
  forget_expired_locked();
  auto& sessions = maps_.pairing_sessions;
  auto& order = maps_.session_order;
  const auto held = std::count_if(sessions.begin(), sessions.end(),
                                  [&](const auto& entry) { return entry.second.peer == peer.text; });
  if (static_cast<std::size_t>(held) >= kOpenPairingSessionsPerPeer) {
    // The peer makes room among its own sessions only.
    const auto oldest = std::find_if(order.begin(), order.end(), [&](const std::string& id) {
      auto it = sessions.find(id);
      return it != sessions.end() && it->second.peer == peer.text;
    });
    if (oldest != order.end()) sessions.erase(*oldest);
  } else if (sessions.size() >= kOpenPairingSessions) {
    // Closing another's session would let many addresses end a device's
    // pairing in progress: the newcomer waits instead.
    return std::unexpected(PairingError::TooManyPairingSessions);
  }
  sessions.insert_or_assign(pairing_id, PairingSession{std::string(share_id), 0, peer.text,
                                                       clock_->steady_now() + kPairingLifetime});
  order.push_back(pairing_id);
  // Ids of sessions that ended meanwhile go once they outnumber the open ones.
  if (order.size() > 2 * kOpenPairingSessions) {
    std::erase_if(order, [&](const std::string& id) { return !sessions.contains(id); });
  }
  return pairing_id;
}

std::expected<PairingGrant, PairingError> ServerState::confirm_pairing(std::string_view share_id,
                                                                       std::string_view pairing_id,
                                                                       std::string_view pin,
                                                                       std::string_view client_name,
                                                                       std::string paired_at,
                                                                       const PeerKey& peer) {
  const Share* target = share(share_id);
  if (target == nullptr) return std::unexpected(PairingError::UnknownShare);

  if (info_.pairing_required) {
    // Every wrong PIN counts, whatever pairing id came with it, so guessing
    // cannot dodge the budgets with made-up sessions.
    if (auto judged = judge_guess(pin, target, peer); !judged) {
      if (judged.error() == PairingError::InvalidPin) {
        std::lock_guard lock(maps_mutex_);
        auto it = maps_.pairing_sessions.find(pairing_id);
        if (it != maps_.pairing_sessions.end() && it->second.share_id == share_id &&
            ++it->second.wrong_attempts >= kSessionWrongPins) {
          maps_.pairing_sessions.erase(it);
        }
      }
      return std::unexpected(judged.error());
    }
  }

  std::string client_id = core::new_uuid_v4();
  std::string token = core::random_token();
  {
    std::lock_guard lock(maps_mutex_);
    forget_expired_locked();
    auto it = maps_.pairing_sessions.find(pairing_id);
    // A session of another share stays in place for its own share.
    if (it == maps_.pairing_sessions.end() || it->second.share_id != share_id) {
      return std::unexpected(PairingError::UnknownPairingId);
    }
    // Without pairing anyone may confirm; the session stays for a later try.
    if (!info_.pairing_required && !take_unattended_client(peer)) {
      return std::unexpected(PairingError::TooManyAttempts);
    }
    // Removing the session and adding the client in one hold: one session
    // yields at most one client.
    maps_.pairing_sessions.erase(it);
    insert_client_locked(target->id, client_name, std::move(paired_at), client_id, token);
  }
  record_paired(client_name, share_id);
  return PairingGrant{std::move(token), std::move(client_id)};
}

std::string ServerState::create_client(std::string_view share_id, std::string_view client_name,
                                       std::string paired_at) {
  std::string client_id = core::new_uuid_v4();
  std::string token = core::random_token();
  {
    std::lock_guard lock(maps_mutex_);
    insert_client_locked(std::string(share_id), client_name, std::move(paired_at), client_id, token);
  }
  record_paired(client_name, share_id);
  return token;
}

std::expected<PairingTicket, PairingError> ServerState::request_pairing(std::string_view share_id,
                                                                        std::string_view client_name,
                                                                        std::string paired_at,
                                                                        const PeerKey& peer) {
  if (share(share_id) == nullptr) return std::unexpected(PairingError::UnknownShare);
  PendingRequest request{core::new_uuid_v4(),
                         {},
                         std::string(share_id),
                         std::string(client_name),
                         std::nullopt,
                         PendingStatus::Pending,
                         peer.text,
                         clock_->steady_now() + kPairingLifetime,
                         0};

  if (!info_.pairing_required) {
    // Approved at once: the client and the approved request appear together.
    std::string client_id = core::new_uuid_v4();
    std::string token = core::random_token();
    PairingTicket ticket;
    {
      std::lock_guard lock(maps_mutex_);
      forget_expired_locked();
      if (!take_unattended_client(peer)) return std::unexpected(PairingError::TooManyAttempts);
      request.code = unique_code_locked();
      insert_client_locked(request.share_id, client_name, std::move(paired_at), client_id, token);
      request.token = std::move(token);
      request.status = PendingStatus::Approved;
      ticket = PairingTicket{request.request_id, request.code};
      maps_.pending.insert_or_assign(request.request_id, std::move(request));
    }
    record_paired(client_name, share_id);
    return ticket;
  }

  std::unique_lock lock(maps_mutex_);
  forget_expired_locked();
  std::size_t of_share = 0;
  std::size_t of_peer = 0;
  // Per party, its waiting requests on this share and the oldest of them.
  struct Party {
    std::size_t waiting = 0;
    TextMap<PendingRequest>::iterator oldest;
  };
  std::map<std::string_view, Party> parties;
  for (auto it = maps_.pending.begin(); it != maps_.pending.end(); ++it) {
    const PendingRequest& held = it->second;
    if (held.status != PendingStatus::Pending) continue;
    if (held.peer == peer.text) ++of_peer;
    if (held.share_id != share_id) continue;
    ++of_share;
    Party& party = parties[held.peer];
    if (party.waiting++ == 0 || held.asked < party.oldest->second.asked) party.oldest = it;
  }
  if (of_peer >= kWaitingRequestsPerPeer) return std::unexpected(PairingError::TooManyPendingRequests);
  bool made_room = false;
  if (of_share >= kWaitingRequestsPerShare) {
    // A full share makes room by the party that holds the most of it, when
    // that party has more than one: a few addresses asking many times cannot
    // keep a real device out. Only a share full of single requests refuses.
    const auto most = std::max_element(parties.begin(), parties.end(), [](const auto& a, const auto& b) {
      return a.second.waiting < b.second.waiting;
    });
    if (most == parties.end() || most->second.waiting < 2) {
      return std::unexpected(PairingError::TooManyPendingRequests);
    }
    maps_.pending.erase(most->second.oldest);
    made_room = true;
  }
  request.code = unique_code_locked();
  request.asked = ++maps_.requests_asked;
  PairingTicket ticket{request.request_id, request.code};
  maps_.pending.insert_or_assign(request.request_id, std::move(request));
  lock.unlock();
  // Its poll answers "unknown request" from now on; the line lets a test
  // tell such a request from one that was lost.
  if (made_room) core::log::debug(kPairingLogTarget, kMadeRoomLog, {{"share", std::string(share_id)}});
  return ticket;
}

std::optional<PollResult> ServerState::poll_request(std::string_view share_id,
                                                    std::string_view request_id) const {
  std::lock_guard lock(maps_mutex_);
  auto it = maps_.pending.find(request_id);
  // Under another share the request does not exist: its token opens only
  // its own share, and a request id seen elsewhere gives nothing away.
  if (it == maps_.pending.end() || it->second.share_id != share_id || expired(it->second.expires)) {
    return std::nullopt;
  }
  return PollResult{it->second.status, it->second.token};
}

bool ServerState::approve_request(std::string_view code, std::string paired_at) {
  std::string client_id = core::new_uuid_v4();
  std::string token = core::random_token();
  std::string share_id;
  std::string client_name;
  {
    std::lock_guard lock(maps_mutex_);
    forget_expired_locked();
    PendingRequest* request = waiting_request_locked(code);
    if (request == nullptr) return false;
    // The request stops waiting in the same hold that creates its client,
    // so two approvals of one code cannot both create one.
    share_id = request->share_id;
    client_name = request->client_name;
    insert_client_locked(share_id, client_name, std::move(paired_at), client_id, token);
    request->status = PendingStatus::Approved;
    request->token = std::move(token);
    request->expires = clock_->steady_now() + kPairingLifetime;
  }
  record_paired(client_name, share_id);
  return true;
}

bool ServerState::deny_request(std::string_view code) {
  std::lock_guard lock(maps_mutex_);
  forget_expired_locked();
  PendingRequest* request = waiting_request_locked(code);
  if (request == nullptr) return false;
  request->status = PendingStatus::Denied;
  request->expires = clock_->steady_now() + kPairingLifetime;
  return true;
}

std::vector<PendingCode> ServerState::pending_codes() const {
  std::lock_guard lock(maps_mutex_);
  std::vector<PendingCode> codes;
  for (const auto& [id, request] : maps_.pending) {
    if (request.status == PendingStatus::Pending && !expired(request.expires)) {
      codes.push_back({request.code, request.client_name});
    }
  }
  return codes;
}

std::vector<PendingRequestInfo> ServerState::pending_requests() const {
  std::lock_guard lock(maps_mutex_);
  std::vector<PendingRequestInfo> infos;
  for (const auto& [id, request] : maps_.pending) {
    if (request.status != PendingStatus::Pending || expired(request.expires)) continue;
    const Share* target = share(request.share_id);
    infos.push_back({request.code, request.client_name, request.share_id,
                     target ? target->name : std::string{}, target ? target->read_only : true});
  }
  return infos;
}

bool ServerState::token_valid_for(std::string_view token, std::string_view share_id) const {
  std::lock_guard lock(maps_mutex_);
  auto it = maps_.tokens.find(token);
  return it != maps_.tokens.end() && it->second == share_id;
}

std::optional<std::string> ServerState::client_name_for_token(std::string_view token) const {
  std::lock_guard lock(maps_mutex_);
  auto owner = maps_.token_client.find(token);
  if (owner == maps_.token_client.end()) return std::nullopt;
  auto client = maps_.clients.find(owner->second);
  if (client == maps_.clients.end()) return std::nullopt;
  return client->second.client_name;
}

std::vector<PairedDevice> ServerState::clients() const {
  std::lock_guard lock(maps_mutex_);
  std::vector<PairedDevice> devices;
  devices.reserve(maps_.clients.size());
  for (const auto& [id, client] : maps_.clients) {
    std::string share_name;
    if (auto link = maps_.client_shares.find(id); link != maps_.client_shares.end()) {
      if (const Share* target = share(link->second)) share_name = target->name;
    }
    devices.push_back({client.client_name, std::move(share_name), client.paired_at,
                       client.permission == Permission::ReadOnly});
  }
  return devices;
}

std::vector<Device> ServerState::devices() const {
  const std::vector<ActivityEvent> events = recent_activity();
  const core::UnixTime now = core::to_unix_time(clock_->utc_now());
  std::vector<Device> result;
  for (auto& paired : clients()) {
    Device device{std::move(paired.name), std::move(paired.share), {}, false, paired.read_only};
    auto newest = std::find_if(events.begin(), events.end(),
                               [&](const ActivityEvent& event) { return event.device == device.name; });
    if (newest == events.end()) {
      device.last_seen = std::move(paired.paired_at);
    } else {
      device.last_seen = newest->at;
      if (auto at = core::parse_rfc3339(newest->at)) {
        device.online = whole_seconds_between(*at, now) < kOnlineSeconds;
      }
    }
    result.push_back(std::move(device));
  }
  return result;
}

std::vector<std::string> ServerState::share_device_names(std::string_view share_id) const {
  std::lock_guard lock(maps_mutex_);
  std::vector<std::string> names;
  for (const auto& [client_id, linked_share] : maps_.client_shares) {
    if (linked_share != share_id) continue;
    if (auto client = maps_.clients.find(client_id); client != maps_.clients.end()) {
      names.push_back(client->second.client_name);
    }
  }
  return names;
}

std::vector<std::string> ServerState::revoke_share(std::string_view share_id) {
  std::vector<std::string> names;
  {
    std::lock_guard lock(maps_mutex_);
    std::vector<std::string> client_ids;
    for (const auto& [client_id, linked_share] : maps_.client_shares) {
      if (linked_share == share_id) client_ids.push_back(client_id);
    }
    const std::set<std::string_view> revoked_clients(client_ids.begin(), client_ids.end());
    std::vector<std::string> tokens;
    for (const auto& [token, linked_share] : maps_.tokens) {
      if (linked_share == share_id) tokens.push_back(token);
    }
    for (const auto& [token, client_id] : maps_.token_client) {
      if (revoked_clients.contains(client_id)) tokens.push_back(token);
    }
    for (const auto& client_id : client_ids) {
      if (auto client = maps_.clients.find(client_id); client != maps_.clients.end()) {
        names.push_back(client->second.client_name);
        maps_.clients.erase(client);
      }
      maps_.client_shares.erase(client_id);
    }
    for (const auto& token : tokens) {
      maps_.tokens.erase(token);
      maps_.token_client.erase(token);
    }
    unsaved_.client_ids.insert(client_ids.begin(), client_ids.end());
    unsaved_.tokens.insert(tokens.begin(), tokens.end());
    std::erase_if(maps_.pairing_sessions,
                  [&](const auto& entry) { return entry.second.share_id == share_id; });
    std::erase_if(maps_.pending, [&](const auto& entry) { return entry.second.share_id == share_id; });
    connected_devices_.store(maps_.clients.size());
  }
  persist();
  return names;
}

}  // namespace quillet::server
