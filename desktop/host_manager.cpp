#include "desktop/host_manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <exception>
#include <future>
#include <system_error>
#include <utility>

#include "core/codes.hpp"
#include "core/config_paths.hpp"
#include "core/log.hpp"
#include "core/version.hpp"
#include "desktop/lan_address.hpp"
#include "desktop/texts.hpp"
#include "server/handlers/router.hpp"
#include "server/http/lan_listener.hpp"

namespace quillet::desktop {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

struct ServedShares {
  std::vector<server::Share> shares;
  std::vector<std::string> missing;  // names of the shares whose folder is gone
};

// Each configured share whose path is a folder, with its canonical root (the
// core refuses every path below a root written any other way).
ServedShares served_shares(const std::vector<core::ShareConfig>& shares) {
  ServedShares result;
  for (const core::ShareConfig& share : shares) {
    std::error_code error;
    fs::path root = fs::canonical(share.path, error);
    if (!error && fs::is_directory(root, error) && !error) {
      result.shares.push_back(server::Share{share.id, share.name, core::share_slug(share), std::move(root),
                                            share.password, share.scope, share.read_only});
    } else {
      result.missing.push_back(share.name);
    }
  }
  return result;
}

bool any_remote(const std::vector<server::Share>& shares) {
  for (const server::Share& share : shares) {
    if (share.scope == core::ShareMode::Remote) return true;
  }
  return false;
}

// Spawns serve_lan on the listener runtime; its end is logged, as the
// listener reports nothing back but its bind's outcome, which `bound` is
// told.
ListenerTask spawn_listener(const asio::any_io_executor& executor, std::shared_ptr<server::ServerState> state,
                            const tcp::endpoint& address, server::runtime::ShutdownSignal signal,
                            server::http::BindReport bound) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // On the runtime's own executor: serve_lan puts its work on a strand of
  // the io_context behind it, which copies share without a count of their own.
  asio::co_spawn(
      executor,
      server::http::serve_lan(server::handlers::build_router(std::move(state), server::Exposure::Lan), address,
                              std::move(signal), "Lan", {}, std::move(bound)),
      [ended, lan_addr = server::http::endpoint_text(address)](std::exception_ptr failure,
                                                               std::expected<void, std::error_code> result) {
        if (failure) {
          core::log::error(kHostLogTarget, std::string(kListenerStoppedLog) + "the listener failed",
                           {{"lan_addr", lan_addr}});
        } else if (result) {
          core::log::info(kHostLogTarget, kListenerCleanLog, {{"lan_addr", lan_addr}});
        } else {
          core::log::error(kHostLogTarget, std::string(kListenerStoppedLog) + result.error().message(),
                           {{"lan_addr", lan_addr}});
        }
        ended->store(true);
      });
  return ListenerTask(std::move(ended));
}

// The owner's sentence for a listener that could not bind.
std::string bind_failure_text(const std::error_code& error, const tcp::endpoint& address) {
  if (error == std::error_code(boost::system::error_code(asio::error::address_in_use))) {
    return std::string(kPortInUseStart) + std::to_string(address.port()) + std::string(kPortInUseEnd);
  }
  return std::string(kCannotListen) + server::http::endpoint_text(address) + ": " + error.message();
}

std::string lan_url_of(const std::string& address, std::uint16_t port) {
  return "http://" + address + ":" + std::to_string(port);
}

HostStatus stopped_status(std::string host_name) {
  HostStatus status;
  status.host_name = std::move(host_name);
  return status;
}

}  // namespace

// ---------------------------------------------------------------------------
// Records and texts

void RunningHost::release() {
  server.reset();
  shutdown.reset();
  listener_task = ListenerTask();
  remote.reset();
  mdns.reset();
  pin.clear();
  lan_url.clear();
  public_url.clear();
  remote_note.clear();
}

std::string missing_folders_message(const std::vector<std::string>& names) {
  const bool one = names.size() == 1;
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  return std::string(kMissingFoldersStart) + (one ? "" : "s") + std::string(kMissingFoldersMiddle) + joined +
         std::string(kMissingFoldersEnd) + (one ? "it" : "them") + std::string(kMissingFoldersTail);
}

bool adopt_legacy_folder(core::Config& config) {
  if (!config.shares.empty() || !config.shared_folder) return false;
  config.shares = core::effective_shares(config);
  config.shared_folder.reset();
  config.share_password.reset();
  return true;
}

// ---------------------------------------------------------------------------
// Settings

std::expected<LoadedSettings, std::string> HostManager::load_settings() {
  auto path = core::config_db_path();
  if (!path) return std::unexpected(path.error().message());
  auto config = core::load_config(*path);
  if (!config) return std::unexpected(config.error().message());
  return LoadedSettings{std::move(*path), std::move(*config)};
}

std::expected<std::vector<ShareView>, std::string> HostManager::list_shares() {
  auto loaded = load_settings();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return share_views(core::effective_shares(loaded->config));
}

std::vector<fs::path> HostManager::share_folders() {
  std::vector<fs::path> folders;
  if (auto loaded = load_settings()) {
    for (const core::ShareConfig& share : core::effective_shares(loaded->config)) folders.push_back(share.path);
  }
  return folders;
}

std::expected<LoadedSettings, std::string> HostManager::load_for_change(LegacyFolder legacy) {
  auto loaded = load_settings();
  if (!loaded) return loaded;
  if (legacy == LegacyFolder::Adopt && adopt_legacy_folder(loaded->config)) {
    if (auto saved = core::save_config(loaded->config, loaded->path); !saved) {
      return std::unexpected(saved.error().message());
    }
  }
  return loaded;
}

std::expected<LoadedSettings, std::string> HostManager::change_settings(
    LegacyFolder legacy, const std::function<std::expected<void, std::string>(core::Config&)>& change) {
  std::lock_guard settings_lock(settings_mutex_);
  auto loaded = load_settings();
  if (!loaded) return loaded;
  if (legacy == LegacyFolder::Adopt) adopt_legacy_folder(loaded->config);
  if (auto changed = change(loaded->config); !changed) return std::unexpected(std::move(changed.error()));
  if (auto saved = core::save_config(loaded->config, loaded->path); !saved) {
    return std::unexpected(saved.error().message());
  }
  // Restarting under the settings lock keeps restarts in the order of the
  // saves, so the host always ends up serving the last save.
  restart_if_running(loaded->config);
  return loaded;
}

// ---------------------------------------------------------------------------
// Lifecycle

namespace {

HostManager::Parts with_defaults(HostManager::Parts parts) {
  if (!parts.advertise) {
    parts.advertise = [](std::string_view host_name, std::uint16_t port, bool any_remote) {
      return core::mdns_advertise(host_name, port, any_remote);
    };
  }
  if (!parts.clock) parts.clock = server::system_clock();
  return parts;
}

}  // namespace

HostManager::HostManager(Parts parts) : parts_(with_defaults(std::move(parts))) {}

HostManager::~HostManager() {
  threads_.wait_all();
  // Taken out under the lock: releasing it ends its tunnel, whose end is
  // reported back here.
  std::unique_ptr<RunningHost> last;
  {
    std::lock_guard lock(mutex_);
    last = std::move(running_);
    pending_.reset();
  }
  last.reset();
}

void HostManager::set_notifier(Notifier notifier) {
  std::lock_guard lock(notices_->mutex);
  notices_->notifier = std::move(notifier);
}

void HostManager::notify_owner(const std::string& body) { notices_->notify(body); }

void HostManager::OwnerNotices::notify(const std::string& body) {
  std::lock_guard lock(mutex);
  if (notifier) notifier(std::string(kProductName), body);
}

std::expected<HostStatus, std::string> HostManager::start_host() {
  // Held to the end, so a settings change saved meanwhile waits for this
  // start and then restarts it with the newer record.
  std::lock_guard settings_lock(settings_mutex_);
  auto loaded = load_for_change(LegacyFolder::Adopt);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const auto shares = core::effective_shares(loaded->config);
  if (shares.empty()) return std::unexpected(std::string(kAddFolderFirst));
  const std::uint64_t generation = generation_.fetch_add(1);
  if (auto started = start(generation, loaded->config, shares, nullptr); !started) {
    return std::unexpected(std::move(started.error()));
  }
  return status();
}

std::expected<void, std::string> HostManager::start(std::uint64_t generation, const core::Config& settings,
                                                    const std::vector<core::ShareConfig>& shares,
                                                    std::shared_ptr<server::ServerState> previous) {
  ServedShares served = served_shares(shares);
  if (served.shares.empty()) return std::unexpected(missing_folders_message(served.missing));
  // Checked before anything is built, so a refused start leaves no trace.
  boost::system::error_code address_error;
  const asio::ip::address address = asio::ip::make_address(settings.bind, address_error);
  if (address_error) return std::unexpected(std::string(kInvalidBindAddress));
  const tcp::endpoint listen_address(address, settings.port);
  const bool remote = any_remote(served.shares);
  const std::size_t share_count = served.shares.size();

  std::string pin = core::six_digit_code();
  auto state = server::ServerState::create(
      server::ServerInfo{settings.host_name, settings.device_id, std::string(core::kVersion), pin,
                         settings.require_pairing},
      std::move(served.shares), parts_.clock);
  // Guessing that locks every right PIN out is the owner's to know.
  state->on_pin_guessing([notices = notices_](std::size_t) { notices->notify(std::string(kPinGuessingNotice)); });
  state->continue_pin_guessing(pin_guessing_);
  if (auto db = core::config_db_path()) {
    hand_over_store(state, db->parent_path() / kStateDbName, generation);
  } else if (previous) {
    // Without a settings folder nothing persists; the old state stops writing too.
    previous->detach_store();
  }
  if (previous) {
    {
      // Under the lock, so that a change made through with_serving_state
      // lands either in `previous` before the copy or in `state` after it.
      std::lock_guard lock(mutex_);
      state->carry_over(*previous);
      if (pending_ && pending_->generation == generation) pending_->carried = state;
    }
    // `previous` lost its store before the copy; what it took in since is
    // written now, not at the next change.
    state->persist();
  }
  previous.reset();
  // A start superseded while it was being built goes no further: its
  // listener would only take the port from the run that replaced it.
  if (!is_current(generation)) return {};

  // A run still serving (start_host while hosting) stops now: it holds the
  // port this one is to bind, and a run that ends is not left half-alive.
  std::unique_ptr<RunningHost> superseded;
  {
    std::lock_guard lock(mutex_);
    if (!is_current(generation)) return {};
    superseded = std::move(running_);
  }
  if (superseded) shut_down(std::move(superseded), server::runtime::ShutdownKind::Immediate);

  auto host = std::make_unique<RunningHost>();
  host->lan_port = settings.port;
  host->lan_url = lan_url_of(detect_lan_ip(), settings.port);
  auto [sender, signal] = server::runtime::make_shutdown_channel();
  const std::string lan_addr = server::http::endpoint_text(listen_address);
  core::log::info(kHostLogTarget, kStartingHostLog,
                  {{"lan_addr", lan_addr},
                   {"shares", std::to_string(share_count)},
                   {"any_remote", remote ? "true" : "false"}});
  auto bind_outcome = std::make_shared<std::promise<std::error_code>>();
  std::future<std::error_code> bound = bind_outcome->get_future();
  host->shutdown.emplace(std::move(sender));
  {
    std::lock_guard lock(mutex_);
    // Older starts still finishing would hold the port this one binds.
    for (auto& [older, listener] : starting_) {
      if (older < generation) listener->send();
    }
    starting_.emplace(generation, &*host->shutdown);
  }
  host->listener_task = spawn_listener(parts_.listener, state, listen_address, std::move(signal),
                                       [bind_outcome](std::error_code error) { bind_outcome->set_value(error); });
  // Nothing is advertised, and the host does not count as running, until
  // the port is ours: a host that cannot listen says so and stays stopped.
  std::optional<std::string> bind_failure;
  if (bound.wait_for(kBindOutcomeWait) != std::future_status::ready) {
    bind_failure = std::string(kListenerNoAnswer);
  } else if (const std::error_code error = bound.get(); error) {
    bind_failure = bind_failure_text(error, listen_address);
  }
  if (bind_failure) {
    {
      std::lock_guard lock(mutex_);
      starting_.erase(generation);
    }
    // The listener has ended (or ends as its channel closes); the state goes.
    host->server = std::move(state);
    release_in_background(std::move(host));
    // A start superseded meanwhile has nothing to report: the newer one
    // holds the port.
    if (!is_current(generation)) return {};
    return std::unexpected(std::move(*bind_failure));
  }
  if (settings.mdns_enabled) {
    auto advertisement = parts_.advertise(settings.host_name, settings.port, remote);
    if (advertisement) {
      host->mdns.emplace(std::move(*advertisement));
    } else {
      core::log::warn(kHostLogTarget, std::string(kMdnsFailedLog) + advertisement.error());
    }
  }
  host->server = state;
  host->pin = std::move(pin);
  host->remote_note = remote ? std::string(kRemoteConnecting) : std::string();
  host->generation = generation;

  std::unique_ptr<RunningHost> replaced;
  std::optional<PendingRestart> finished;
  bool stored = false;
  {
    std::lock_guard lock(mutex_);
    starting_.erase(generation);
    // A stop, a restart or another start taken since this one began wins.
    if (is_current(generation)) {
      replaced = std::exchange(running_, std::move(host));
      finished = std::exchange(pending_, std::nullopt);
      stored = true;
    }
  }
  // Released after the lock: a record may hold a runtime whose shutdown waits.
  if (replaced) release_in_background(std::move(replaced));
  if (!stored) release_in_background(std::move(host));
  if (stored && remote) spawn_remote(generation, std::move(state), settings.host_name);
  return {};
}

void HostManager::hand_over_store(const std::shared_ptr<server::ServerState>& state, const fs::path& path,
                                  std::uint64_t generation) {
  std::lock_guard lock(store_mutex_);
  // A superseded start must not take the database from the run that
  // superseded it; that run took its generation before it got here.
  if (!is_current(generation)) return;
  if (auto owner = store_owner_.lock()) owner->detach_store();
  state->attach_store(path);
  store_owner_ = state;
}

HostStatus HostManager::stop() {
  std::unique_ptr<RunningHost> taken;
  std::optional<PendingRestart> cancelled;
  {
    std::lock_guard lock(mutex_);
    // A start or restart still under way is superseded by the stop.
    generation_.fetch_add(1);
    taken = std::move(running_);
    cancelled = std::exchange(pending_, std::nullopt);
  }
  // The owner stopped sharing: every connection ends now, not when its
  // answer is done.
  if (taken) shut_down(std::move(taken), server::runtime::ShutdownKind::Immediate);
  HostStatus status = stopped_status("");
  if (auto shares = list_shares()) status.shares = std::move(*shares);
  return status;
}

void HostManager::shut_down(std::unique_ptr<RunningHost> host, server::runtime::ShutdownKind kind) {
  if (host->shutdown) host->shutdown->send(kind);
  release_in_background(std::move(host));
}

void HostManager::release_in_background(std::unique_ptr<RunningHost> host) {
  threads_.spawn([host = std::move(host)]() mutable { host.reset(); });
}

void HostManager::restart_if_running(const core::Config& settings) {
  const auto shares = core::effective_shares(settings);
  std::unique_ptr<RunningHost> stopped;
  std::optional<PendingRestart> cancelled;
  std::shared_ptr<server::ServerState> previous;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (running_) {
      previous = running_->server;
      stopped = std::move(running_);
    } else if (pending_) {
      // A restart still under way counts as running: this one replaces it and
      // carries over the same state, so the last save wins.
      previous = pending_->latest();
    } else {
      return;
    }
    if (shares.empty()) {
      if (pending_) generation_.fetch_add(1);
      cancelled = std::exchange(pending_, std::nullopt);
    } else {
      generation = generation_.fetch_add(1);
      pending_ = PendingRestart{generation, previous, nullptr};
    }
  }
  // A restart lets each connection finish its answer; with no share left
  // the host stops as stop_host stops it.
  if (stopped) {
    shut_down(std::move(stopped), shares.empty() ? server::runtime::ShutdownKind::Immediate
                                                 : server::runtime::ShutdownKind::Graceful);
  }
  if (shares.empty()) return;
  threads_.spawn([this, settings, generation, previous = std::move(previous)]() mutable {
    restart_host_thread(std::move(settings), generation, std::move(previous));
  });
}

void HostManager::restart_host_thread(core::Config settings, std::uint64_t generation,
                                      std::shared_ptr<server::ServerState> previous) {
  const auto shares = core::effective_shares(settings);
  auto started = start(generation, settings, shares, std::move(previous));
  if (!started) {
    core::log::error(kHostLogTarget, std::string(kRestartFailedLog) + started.error());
    // No command waits for a restart: the owner is told, and the page shows
    // the host stopped.
    notify_owner(started.error());
  }
  // Stored, failed or superseded: this restart is no longer pending.
  std::optional<PendingRestart> ended;
  std::lock_guard lock(mutex_);
  if (pending_ && pending_->generation == generation) ended = std::exchange(pending_, std::nullopt);
}

// ---------------------------------------------------------------------------
// Status

HostStatus HostManager::status() {
  std::lock_guard lock(mutex_);
  return status_locked();
}

HostStatus HostManager::status_locked() {
  auto loaded = load_settings();
  if (!running_) {
    HostStatus status = stopped_status(loaded ? loaded->config.host_name : std::string());
    if (loaded) status.shares = share_views(core::effective_shares(loaded->config));
    return status;
  }
  const core::Config settings = loaded ? std::move(loaded->config) : core::default_config();
  refresh_lan_url_locked();
  const server::ServerState& server = *running_->server;
  HostStatus status;
  status.running = true;
  status.host_name = server.info().host_name;
  status.pin = running_->pin;
  status.require_pairing = settings.require_pairing;
  status.lan_url = running_->lan_url;
  status.public_url = running_->public_url;
  status.remote_note = running_->remote_note;
  status.connected_devices = server.connected_devices();
  for (const core::ShareConfig& share : core::effective_shares(settings)) {
    ShareView view = share_view(share);
    // A share whose folder is gone (a drive asleep, a folder renamed) keeps
    // its devices: their pairings hold, and work again once it is back.
    view.devices = server.share_device_names(share.id);
    note_folder_locked(share, share_folder_missing(share));
    status.shares.push_back(std::move(view));
  }
  return status;
}

void HostManager::note_folder_locked(const core::ShareConfig& share, bool missing) {
  // By path: a legacy single folder has a new id at every read.
  const std::string path = share.path.string();
  if (missing && missing_folders_.insert(path).second) {
    core::log::warn(kHostLogTarget, kFolderMissingLog, {{"share", share.name}, {"path", path}});
  } else if (!missing && missing_folders_.erase(path) != 0) {
    core::log::info(kHostLogTarget, kFolderBackLog, {{"share", share.name}, {"path", path}});
  }
}

void HostManager::refresh_lan_url() {
  std::lock_guard lock(mutex_);
  if (running_) refresh_lan_url_locked();
}

void HostManager::refresh_lan_url_locked() {
  std::string now = lan_url_of(detect_lan_ip(), running_->lan_port);
  if (now == running_->lan_url) return;
  core::log::info(kHostLogTarget, kLanAddressChangedLog, {{"lan_url", now}});
  running_->lan_url = std::move(now);
}

HostStatus HostManager::reconnect_remote() {
  std::uint64_t generation = 0;
  std::shared_ptr<server::ServerState> server;
  {
    std::lock_guard lock(mutex_);
    // A tunnel that still works is kept: a new attempt would replace it and
    // cut the remote transfers it carries, and the page calls this often.
    const bool tunnel_up = running_ && running_->remote && running_->remote->tunnel_live();
    if (!running_ || !running_->server->has_remote_share() || tunnel_up) return status_locked();
    generation = running_->generation;
    server = running_->server;
    if (running_->public_url.empty()) running_->remote_note = std::string(kRemoteReconnecting);
  }
  std::string host_name = server->info().host_name;
  spawn_remote(generation, std::move(server), std::move(host_name));
  return status();
}

std::shared_ptr<server::ServerState> HostManager::serving_state() {
  std::lock_guard lock(mutex_);
  return serving_state_locked();
}

std::shared_ptr<server::ServerState> HostManager::serving_state_locked() const {
  if (running_) return running_->server;
  if (pending_) return pending_->latest();
  return nullptr;
}

// ---------------------------------------------------------------------------
// Remote access

void HostManager::spawn_remote(std::uint64_t generation, std::shared_ptr<server::ServerState> server,
                               std::string host_name) {
  if (!parts_.connector) return;
  const std::uint64_t number = remote_attempts_.fetch_add(1) + 1;
  threads_.spawn([this, generation, number, server = std::move(server), host_name = std::move(host_name)]() mutable {
    RemoteAttempt attempt = parts_.connector->connect(std::move(server), std::move(host_name),
                                                      [this, generation, number] { remote_tunnel_ended(generation, number); });
    apply_remote_outcome(generation, number, std::move(attempt));
  });
}

void HostManager::apply_remote_outcome(std::uint64_t generation, std::uint64_t attempt_number,
                                       RemoteAttempt attempt) {
  std::unique_ptr<RemoteConnection> released;
  {
    std::lock_guard lock(mutex_);
    if (!running_ || running_->generation != generation) {
      // An outcome of a run that no longer stands is released unseen.
      released = std::move(attempt.connection);
    } else {
      running_->public_url = std::move(attempt.public_url);
      running_->remote_note = std::move(attempt.note);
      if (attempt.connection) {
        const bool ended = !running_->public_url.empty() && !attempt.connection->tunnel_live();
        released = std::exchange(running_->remote, std::move(attempt.connection));
        running_->remote_attempt = attempt_number;
        // A tunnel that ended before its outcome got here reported it to no
        // one: it is shown as ended now.
        if (ended) mark_tunnel_ended_locked();
      }
    }
  }
  // On this remote thread, outside the lock: the old runtime's shutdown waits
  // for its threads.
  released.reset();
}

void HostManager::remote_tunnel_ended(std::uint64_t generation, std::uint64_t attempt_number) {
  std::lock_guard lock(mutex_);
  if (!running_ || running_->generation != generation || running_->remote_attempt != attempt_number) return;
  if (running_->public_url.empty()) return;
  mark_tunnel_ended_locked();
}

void HostManager::mark_tunnel_ended_locked() {
  core::log::warn(kHostLogTarget, kTunnelEndedLog, {{"public_url", running_->public_url}});
  // A dead link is never shown as reachable; the page's reconnect (or the
  // owner's) makes the next attempt.
  running_->public_url.clear();
  running_->remote_note = std::string(kRemoteLinkDown);
}

}  // namespace quillet::desktop
