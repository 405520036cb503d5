/*
 * Holds a running host's shares, pairing maps and activity log in memory and mirrors the lasting
 * part to a StateStore. The shares are indexed once at construction and stay const, so lookups in
 * them take no lock. An event goes into the log and out to the broadcast; persist then copies the
 * unsaved rows under the maps and activity locks and writes them with only the store lock held.
 * attach_store and carry_over replace the stored maps and the log as a whole and set anew which
 * rows count as unsaved.
 */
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

// Every value but Tunnel reads as "Lan".
std::string_view exposure_name(Exposure exposure) { return exposure == Exposure::Tunnel ? "Tunnel" : "Lan"; }

// make_shared needs a public constructor; the private Passkey type keeps callers outside the class
// from using that constructor directly.
std::shared_ptr<ServerState> ServerState::create(ServerInfo info, std::vector<Share> shares,
                                                 std::shared_ptr<const Clock> clock) {
  return std::make_shared<ServerState>(Passkey{}, std::move(info), std::move(shares), std::move(clock));
}

// A null clock falls back to the system clock. clock_ is declared before both limiters, so it is
// already set when their lambdas copy it; declared below them, it would be copied before it was
// built.
ServerState::ServerState(Passkey, ServerInfo info, std::vector<Share> shares,
                         std::shared_ptr<const Clock> clock)
    : info_(std::move(info)),
      shares_(index_shares(std::move(shares))),
      clock_(clock ? std::move(clock) : system_clock()),
      broadcast_(ActivityBroadcast::kCapacity),
      wrong_guesses_(kWrongPinWindow, [c = clock_] { return c->steady_now(); }),
      unattended_clients_(kUnattendedClientWindow, [c = clock_] { return c->steady_now(); }) {}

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
    // Only these four maps are stored; pairing sessions and waiting requests stay as they are.
    maps_.tokens = std::move(loaded->tokens);
    maps_.clients = std::move(loaded->clients);
    maps_.client_shares = std::move(loaded->client_shares);
    maps_.token_client = std::move(loaded->token_client);
    // Memory now holds what the file holds.
    unsaved_ = UnsavedRows{};
    connected_devices_.store(maps_.clients.size());
  }
  {
    // Not cut to the limit here; the next append trims the log.
    std::lock_guard lock(activity_mutex_);
    activity_.assign(std::make_move_iterator(loaded->events.begin()),
                     std::make_move_iterator(loaded->events.end()));
    // The file already holds these events; counted as unsaved, they would be inserted a second
    // time by the next persist.
    unsaved_events_ = 0;
  }
  // Taken only after the other two locks are released, since the store ranks first. Installing the
  // store last also keeps a persist from writing the old maps through it.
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
    // The file still holds what was loaded, which the carried maps replace.
    unsaved_ = UnsavedRows{};
    // unsaved_events_ can stay as it is: a full rewrite stores the whole log, whatever the count
    // says.
    unsaved_.everything = true;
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

// Call this with none of the state's locks held: persist starts with the store lock, which ranks
// before the others.
void ServerState::record_activity(std::string_view kind, std::string_view device, std::string_view share_id,
                                  std::string_view detail) {
  record_activity_unsaved(kind, device, share_id, detail);
  persist();
}

void ServerState::record_activity_unsaved(std::string_view kind, std::string_view device,
                                          std::string_view share_id, std::string_view detail) {
  // The event keeps the share's name, not its id; an unknown id leaves the name empty.
  const Share* found = share(share_id);
  ActivityEvent event{core::format_rfc3339_or_empty(clock_->utc_now()), std::string(kind),
                      std::string(device), found ? found->name : std::string{}, std::string(detail)};
  {
    std::lock_guard lock(activity_mutex_);
    activity_.push_back(event);
    // Trimming the log does not lower this count, so it can exceed the log's size; persist caps
    // it.
    ++unsaved_events_;
    while (activity_.size() > kActivityLimit) activity_.pop_front();
  }
  broadcast_.send(ActivityMessage{std::string(share_id), std::move(event)});
}

// Each key is looked up as the maps stand now, however often it changed since the last save. A key
// that is gone gives nullopt, which StateStore::apply turns into a delete.
StateChanges ServerState::changed_rows_locked(const UnsavedRows& rows) const {
  StateChanges changes;
  const auto now = [](const auto& map, const std::string& key) {
    auto it = map.find(key);
    return it == map.end() ? std::nullopt : std::optional(it->second);
  };
  for (const auto& id : rows.client_ids) {
    changes.clients.emplace_back(id, now(maps_.clients, id));
    changes.client_shares.emplace_back(id, now(maps_.client_shares, id));
  }
  for (const auto& token : rows.tokens) {
    changes.tokens.emplace_back(token, now(maps_.tokens, token));
    changes.token_client.emplace_back(token, now(maps_.token_client, token));
  }
  return changes;
}

void ServerState::persist() {
  // Held until the write has ended, so saves reach the file in the order their rows were copied.
  std::lock_guard store_lock(store_mutex_);
  UnsavedRows rows;
  StoredState whole;
  StateChanges changes;
  {
    std::lock_guard maps_lock(maps_mutex_);
    std::lock_guard activity_lock(activity_mutex_);
    // A change made while the write runs lands in the fresh set and is left for the next persist.
    rows = std::exchange(unsaved_, UnsavedRows{});
    // After 250 unsaved events the log holds 200, so 200 are new; without the cap the iterator
    // below would start before the log does.
    const std::size_t new_events = std::min(std::exchange(unsaved_events_, 0), activity_.size());
    // Without a store the changes are dropped: nothing is written, now or later.
    if (!store_) return;
    if (rows.everything) {
      whole.tokens = maps_.tokens;
      whole.clients = maps_.clients;
      whole.client_shares = maps_.client_shares;
      whole.token_client = maps_.token_client;
      whole.events.assign(activity_.begin(), activity_.end());
    } else {
      changes = changed_rows_locked(rows);
      // Events are appended at the back, so the unsaved ones are the last new_events of the log.
      changes.new_events.assign(activity_.end() - static_cast<std::ptrdiff_t>(new_events), activity_.end());
      changes.kept_events = activity_.size();
    }
  }
  auto saved = rows.everything ? store_->save(whole) : store_->apply(changes);
  if (!saved) {
    core::log::warn(kTarget, "could not persist state: " + saved.error().message());
    // The transaction was rolled back, so the file misses these changes.
    std::lock_guard maps_lock(maps_mutex_);
    // The failed keys have already left unsaved_ and the event count is zero, so only a full
    // rewrite can bring them back.
    unsaved_.everything = true;
  }
}

std::vector<ActivityEvent> ServerState::recent_activity() const {
  std::lock_guard lock(activity_mutex_);
  return {activity_.rbegin(), activity_.rend()};
}

// Sorts pointers, which stay valid because shares_ is const, and copies each share once at the
// end. Shares whose lower-cased names are equal keep their order in shares_.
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

// The pointer is good for as long as the state lives; null means no such share.
const Share* ServerState::share(std::string_view share_id) const {
  auto it = shares_.find(share_id);
  return it == shares_.end() ? nullptr : &it->second;
}

bool ServerState::has_remote_share() const {
  return std::any_of(shares_.begin(), shares_.end(),
                     [](const auto& entry) { return entry.second.scope == core::ShareMode::Remote; });
}

}  // namespace quillet::server
