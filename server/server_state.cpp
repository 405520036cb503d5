#include "server/server_state.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/text.hpp"

namespace quillet::server {

namespace {

constexpr std::string_view kTarget = "quillet_server::state";

TextMap<Share> index_shares(std::vector<Share> shares) {
  TextMap<Share> by_id;
  // A later share with the same id replaces an earlier one.
  for (auto& share : shares) by_id.insert_or_assign(share.id, std::move(share));
  return by_id;
}

}  // namespace

std::string_view exposure_name(Exposure exposure) { return exposure == Exposure::Tunnel ? "Tunnel" : "Lan"; }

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
  }
  return "unknown share";
}

std::shared_ptr<ServerState> ServerState::create(ServerInfo info, std::vector<Share> shares,
                                                 std::shared_ptr<const Clock> clock) {
  return std::make_shared<ServerState>(Passkey{}, std::move(info), std::move(shares), std::move(clock));
}

ServerState::ServerState(Passkey, ServerInfo info, std::vector<Share> shares,
                         std::shared_ptr<const Clock> clock)
    : info_(std::move(info)),
      shares_(index_shares(std::move(shares))),
      clock_(clock ? std::move(clock) : system_clock()),
      broadcast_(ActivityBroadcast::kCapacity),
      pin_attempts_(kShareWrongPins, kWrongPinWindow, [c = clock_] { return c->steady_now(); }),
      owner_pin_attempts_(kShareWrongPins, kWrongPinWindow, [c = clock_] { return c->steady_now(); }) {}

void ServerState::attach_store(std::filesystem::path path) {
  auto store = StateStore::open(path);
  if (!store) {
    core::log::warn(kTarget,
                    "could not open state database at " + path.string() + ": " + store.error().message());
    return;
  }
  auto loaded = store->load();
  if (!loaded) {
    // Left detached: a save would replace the rows that could not be read.
    core::log::warn(kTarget, "could not read persisted state: " + loaded.error().message());
    return;
  }
  {
    std::lock_guard lock(maps_mutex_);
    maps_.tokens = std::move(loaded->tokens);
    maps_.clients = std::move(loaded->clients);
    maps_.client_shares = std::move(loaded->client_shares);
    maps_.token_client = std::move(loaded->token_client);
    connected_devices_.store(maps_.clients.size());
  }
  {
    // Not cut to the limit here; the next append trims the log.
    std::lock_guard lock(activity_mutex_);
    activity_.assign(std::make_move_iterator(loaded->events.begin()),
                     std::make_move_iterator(loaded->events.end()));
  }
  std::lock_guard lock(store_mutex_);
  store_ = std::move(*store);
}

std::optional<StateStore> ServerState::detach_store() {
  std::lock_guard lock(store_mutex_);
  return std::exchange(store_, std::nullopt);
}

void ServerState::carry_over(const ServerState& previous) {
  if (&previous == this) return;
  // Copy under the previous state's lock, then install under our own, so
  // two locks of one rank are never held together.
  Maps maps;
  {
    std::lock_guard lock(previous.maps_mutex_);
    maps = previous.maps_;
  }
  {
    std::lock_guard lock(maps_mutex_);
    maps_ = std::move(maps);
    connected_devices_.store(maps_.clients.size());
  }
  std::deque<ActivityEvent> log;
  {
    std::lock_guard lock(previous.activity_mutex_);
    log = previous.activity_;
  }
  std::lock_guard lock(activity_mutex_);
  activity_ = std::move(log);
}

void ServerState::record_activity(std::string_view kind, std::string_view device, std::string_view share_id,
                                  std::string_view detail) {
  const Share* found = share(share_id);
  ActivityEvent event{core::format_rfc3339_or_empty(clock_->utc_now()), std::string(kind),
                      std::string(device), found ? found->name : std::string{}, std::string(detail)};
  {
    std::lock_guard lock(activity_mutex_);
    activity_.push_back(event);
    while (activity_.size() > kActivityLimit) activity_.pop_front();
  }
  broadcast_.send(ActivityMessage{std::string(share_id), std::move(event)});
  persist();
}

void ServerState::persist() {
  std::lock_guard store_lock(store_mutex_);
  if (!store_) return;
  StoredState snapshot;
  {
    std::lock_guard maps_lock(maps_mutex_);
    std::lock_guard activity_lock(activity_mutex_);
    snapshot.tokens = maps_.tokens;
    snapshot.clients = maps_.clients;
    snapshot.client_shares = maps_.client_shares;
    snapshot.token_client = maps_.token_client;
    snapshot.events.assign(activity_.begin(), activity_.end());
  }
  if (auto saved = store_->save(snapshot); !saved) {
    core::log::warn(kTarget, "could not persist state: " + saved.error().message());
  }
}

std::vector<ActivityEvent> ServerState::recent_activity() const {
  std::lock_guard lock(activity_mutex_);
  return {activity_.rbegin(), activity_.rend()};
}

std::vector<Share> ServerState::shares(Exposure exposure) const {
  std::vector<std::pair<std::string, const Share*>> keyed_shares;
  for (const auto& [id, share] : shares_) {
    if (exposure == Exposure::Tunnel && share.scope != core::ShareMode::Remote) continue;
    keyed_shares.emplace_back(core::to_lower(share.name), &share);
  }
  // std::string compares byte by byte, a prefix first.
  std::stable_sort(keyed_shares.begin(), keyed_shares.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Share> result;
  result.reserve(keyed_shares.size());
  for (const auto& entry : keyed_shares) result.push_back(*entry.second);
  return result;
}

const Share* ServerState::share(std::string_view share_id) const {
  auto it = shares_.find(share_id);
  return it == shares_.end() ? nullptr : &it->second;
}

bool ServerState::has_remote_share() const {
  return std::any_of(shares_.begin(), shares_.end(),
                     [](const auto& entry) { return entry.second.scope == core::ShareMode::Remote; });
}

}  // namespace quillet::server
