#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/mdns.hpp"
#include "desktop/background_threads.hpp"
#include "desktop/host_status.hpp"
#include "desktop/remote_connector.hpp"
#include "server/runtime/shutdown_signal.hpp"
#include "server/pin_guessing_episode.hpp"
#include "server/server_state.hpp"

// The desktop's one piece of shared state for hosting: it builds the sharing
// server from the saved settings, starts its LAN listener, advertises it over
// mDNS, starts remote access for remote shares, answers the status the page
// polls, stops it, and restarts it after a settings change.
//
// Locks, when more than one is held, are taken in the order: settings lock,
// host manager lock, then the server state's own (store, maps, activity). No
// lock of the manager is held while a runtime is shut down or a record is
// released.
namespace quillet::desktop {

// The LAN listener's task as the record holds it. The task ends by itself
// once the shutdown channel fires (at once when no request is in flight,
// else when the last one has finished); it is never cancelled from outside:
// Boost 1.81 forwards a cancellation into serve_lan's inner task through a
// pointer that dangles when that task is finishing at the same moment.
class ListenerTask {
 public:
  ListenerTask() = default;
  explicit ListenerTask(std::shared_ptr<const std::atomic<bool>> ended) : ended_(std::move(ended)) {}
  // True once serve_lan has returned.
  bool ended() const { return !ended_ || ended_->load(); }

 private:
  std::shared_ptr<const std::atomic<bool>> ended_;
};

// The record of the running host. Its fields are released in declaration
// order (see release()), which is not the order in which C++ would destroy
// them.
struct RunningHost {
  std::shared_ptr<server::ServerState> server;
  // Stops the LAN listener; dropping it closes the channel, which the
  // listener takes as the signal too.
  std::optional<server::runtime::ShutdownSender> shutdown;
  ListenerTask listener_task;
  // The last applied relay attempt: its runtime with the link on it. Holds
  // what the record's `remote` outcome and `remote_runtime` would hold
  // apart, so that the link can never outlive its runtime.
  std::unique_ptr<RemoteConnection> remote;
  std::optional<core::MdnsAdvertisement> mdns;
  std::string pin;
  // "http://" + the LAN address + ":" + the configured port; the address is
  // looked up again while the host runs (lan_port keeps the port).
  std::string lan_url;
  std::uint16_t lan_port = 0;
  std::string public_url;
  std::string remote_note;
  std::uint64_t generation = 0;
  // Which relay attempt `remote` came from, so that the end of an older
  // attempt's tunnel changes nothing.
  std::uint64_t remote_attempt = 0;

  RunningHost() = default;
  RunningHost(const RunningHost&) = delete;
  RunningHost& operator=(const RunningHost&) = delete;
  ~RunningHost() { release(); }

  // Releases the fields in order: the server handle; the shutdown sender
  // (the listener shuts down gracefully); the listener handle (the task runs
  // on to its end); the remote connection (its link aborts the tunnel tasks, then
  // its runtime shuts down, waiting for its threads); the advertisement
  // (unregistered, its responder stopped); the texts. Blocks while a relay
  // runtime shuts down, so it runs only on a thread of no runtime.
  void release();
};

// The saved settings and the database they were read from, so that a
// change is saved where it was loaded.
struct LoadedSettings {
  std::filesystem::path path;
  core::Config config;
};

// Whether a settings change turns a legacy single folder into an entry of
// the share list first.
enum class LegacyFolder { Adopt, Leave };

class HostManager {
 public:
  using MdnsAdvertiser = std::function<std::expected<core::MdnsAdvertisement, std::string>(
      std::string_view host_name, std::uint16_t port, bool any_remote)>;
  // Shows the owner a desktop notification; any thread may call it.
  using Notifier = std::function<void(std::string title, std::string body)>;

  struct Parts {
    // The shell's runtime, on which the LAN listener runs.
    boost::asio::any_io_executor listener;
    // Runs the relay attempts (the program's is a RelayConnector); none: a
    // remote share's host makes no attempt and stays "Connecting…".
    std::shared_ptr<RemoteConnector> connector;
    // Advertises a started host whose settings enable mDNS; none:
    // core::mdns_advertise. Tests, which must send no mDNS outside the
    // namespaces of tests/mdns, give one of their own.
    MdnsAdvertiser advertise;
    // The clocks of every run's server state (its guess budgets, pairing
    // lifetimes, recorded times); none: the machine's. Tests that play out
    // hours of guessing give one they move.
    std::shared_ptr<const server::Clock> clock;
  };

  // Stopped, generation 0.
  explicit HostManager(Parts parts);
  HostManager(const HostManager&) = delete;
  HostManager& operator=(const HostManager&) = delete;
  // Waits for its restart, release and remote threads, then releases a
  // running record on this thread (which must belong to no runtime).
  ~HostManager();

  // The command start_host: loads the settings (adopting a legacy single
  // folder into the share list under one lasting id, saved), then starts a
  // new run with nothing carried over; a running host is stopped first. It
  // answers once the listener has bound. Errors: the settings' load or save
  // error, "Add at least one folder first.", the missing-folders message,
  // "invalid bind address", "Port N is already in use by another program."
  // (or another bind failure), each leaving the host stopped.
  std::expected<HostStatus, std::string> start_host();
  // The command stop_host: takes the record out (and cancels a pending
  // restart), stops its listener, ends every LAN connection of the run at
  // once (downloads in progress included) and releases it in the background. Never
  // fails; answers the status of a stopped host with an empty host name.
  HostStatus stop();
  // The command host_status; never fails.
  HostStatus status();
  // Looks the running host's LAN address up again (as status() does), for
  // a pairing link made without a status first.
  void refresh_lan_url();
  // The command reconnect_remote: a running host with a remote share whose
  // tunnel is not up (still connecting, failed, or closed by the relay or
  // by silence) makes a new relay attempt; a live tunnel is left alone.
  // Raises no generation and cancels nothing; never fails; answers the
  // status.
  HostStatus reconnect_remote();

  // After a settings change has been saved: a running host, or one whose
  // restart is still pending, is started again in the background with
  // `settings`, its server state carried over; with no share left it stays
  // stopped. Does nothing when the host is stopped.
  void restart_if_running(const core::Config& settings);

  // One settings change as the settings commands make it, under the
  // settings lock: load, adopt a legacy single folder when asked, `change`
  // the record in memory, save it whole, restart the host. Nothing is saved
  // or restarted when `change` fails (its text is the answer) or the save
  // fails (the save's text). Answers the record as saved.
  std::expected<LoadedSettings, std::string> change_settings(
      LegacyFolder legacy, const std::function<std::expected<void, std::string>(core::Config&)>& change);

  // config_db_path, then load_config; a failure is the CoreError's message.
  static std::expected<LoadedSettings, std::string> load_settings();
  // The configured shares as the page lists them; never writes the settings.
  static std::expected<std::vector<ShareView>, std::string> list_shares();
  // The folders of the configured shares (none when the settings cannot be
  // read): what the window's file server may show.
  static std::vector<std::filesystem::path> share_folders();

  // Runs `work` with the running record (nullptr when stopped) under the
  // host manager lock. `work` must not call back into the manager.
  template <class Work>
  decltype(auto) with_running(Work&& work) {
    std::lock_guard lock(mutex_);
    return std::forward<Work>(work)(static_cast<const RunningHost*>(running_.get()));
  }
  // The server state that serves, or will serve once a pending restart has
  // started: the running one, else the one a pending restart carries over,
  // else none.
  std::shared_ptr<server::ServerState> serving_state();
  // Runs `work` with serving_state() (nullptr when stopped) under the host
  // manager lock, so that no restart carries the state over while `work`
  // changes it: what `work` does is in the state the host serves next.
  // `work` must not call back into the manager.
  template <class Work>
  decltype(auto) with_serving_state(Work&& work) {
    std::lock_guard lock(mutex_);
    return std::forward<Work>(work)(serving_state_locked());
  }

  // Where notices for the owner go that no command answers (a restart that
  // failed, say); none: they are only logged. Any thread.
  void set_notifier(Notifier notifier);
  // Shows `body` through the notifier, when there is one.
  void notify_owner(const std::string& body);

  // The next generation number to be taken.
  std::uint64_t next_generation() const { return generation_.load(); }
  // Returns once every restart, release and remote thread started so far has
  // ended (and those they started).
  void wait_for_background_work() { threads_.wait_all(); }

 private:
  struct PendingRestart {
    std::uint64_t generation = 0;
    std::shared_ptr<server::ServerState> previous;
    // The new state once the restart has carried `previous` over into it;
    // from then on changes go there, and a restart replacing this one
    // carries this one over.
    std::shared_ptr<server::ServerState> carried;
    const std::shared_ptr<server::ServerState>& latest() const { return carried ? carried : previous; }
  };

  std::expected<LoadedSettings, std::string> load_for_change(LegacyFolder legacy);
  // Builds, starts and stores a run of `generation`. The record is stored
  // only while `generation` is the latest one taken; otherwise it is
  // released at once.
  std::expected<void, std::string> start(std::uint64_t generation, const core::Config& settings,
                                         const std::vector<core::ShareConfig>& shares,
                                         std::shared_ptr<server::ServerState> previous);
  void restart_host_thread(core::Config settings, std::uint64_t generation,
                           std::shared_ptr<server::ServerState> previous);
  // Lets `state` be the one state that writes the state database at `path`:
  // the state that wrote it until now is detached first, so that requests
  // still running on an older state cannot overwrite newer rows.
  // Skipped for a start that is no longer current.
  void hand_over_store(const std::shared_ptr<server::ServerState>& state, const std::filesystem::path& path,
                       std::uint64_t generation);
  // True while `generation` is the latest one taken.
  bool is_current(std::uint64_t generation) const { return generation_.load() == generation + 1; }
  // One relay attempt for the run of `generation`, on a remote thread of its
  // own that applies the outcome; nothing when there is no connector.
  void spawn_remote(std::uint64_t generation, std::shared_ptr<server::ServerState> server,
                    std::string host_name);
  // Writes an attempt's outcome into the record of the run of `generation`;
  // an outcome of a run that no longer stands is released unseen. The
  // connection it replaces (or drops) is released on the calling remote
  // thread after the lock is let go.
  void apply_remote_outcome(std::uint64_t generation, std::uint64_t attempt_number, RemoteAttempt attempt);
  // The tunnel of attempt `attempt_number` has ended: when it is the one the
  // run of `generation` holds, the public URL goes and the note says so.
  void remote_tunnel_ended(std::uint64_t generation, std::uint64_t attempt_number);
  void mark_tunnel_ended_locked();
  // Sends the shutdown signal and releases the record on a thread of its own.
  void shut_down(std::unique_ptr<RunningHost> host, server::runtime::ShutdownKind kind);
  void release_in_background(std::unique_ptr<RunningHost> host);
  HostStatus status_locked();
  // Looks the LAN address up again: a host started before its network came
  // up (or moved to another) shows, and pairs devices at, the address it
  // has now. Host manager lock held.
  void refresh_lan_url_locked();
  // Logs once when a shared folder is found gone, and once when it is back
  // (each status of a running host looks); host manager lock held.
  void note_folder_locked(const core::ShareConfig& share, bool missing);
  std::shared_ptr<server::ServerState> serving_state_locked() const;

  const Parts parts_;

  std::mutex settings_mutex_;

  std::mutex mutex_;  // the host manager lock
  std::unique_ptr<RunningHost> running_;
  std::optional<PendingRestart> pending_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> remote_attempts_{0};
  // The listeners of starts still under way, by generation (host manager
  // lock): a newer start stops the older ones' listeners before it binds,
  // so that a start superseded while it finishes does not keep the port.
  std::map<std::uint64_t, server::runtime::ShutdownSender*> starting_;
  // The paths of the shared folders last found gone (host manager lock);
  // kept across runs, so that a restart logs nothing new about them.
  std::set<std::string> missing_folders_;

  // Shared with the server states it builds, which may outlive the manager
  // on the listener's runtime.
  struct OwnerNotices {
    std::mutex mutex;
    Notifier notifier;
    void notify(const std::string& body);
  };
  const std::shared_ptr<OwnerNotices> notices_ = std::make_shared<OwnerNotices>();
  // Guessing at the host PIN as the owner is told of it: one episode for
  // every run of this manager, so that a restart (a settings change, a stop
  // and a start) in the middle of an episode tells nothing new.
  const std::shared_ptr<server::PinGuessingEpisode> pin_guessing_ =
      std::make_shared<server::PinGuessingEpisode>(server::ServerState::kPinGuessingQuiet);

  std::mutex store_mutex_;
  std::weak_ptr<server::ServerState> store_owner_;

  // Last, so that it is destroyed first.
  BackgroundThreads threads_;
};

// "Can’t start sharing — the shared folder(s) no longer exist: A, B. Re-add
// or relocate it/them in Shares."
std::string missing_folders_message(const std::vector<std::string>& names);

// Turns a legacy single folder into the one entry of the share list, with a
// new lasting id, and clears the legacy folder and its password. True when
// it changed the record.
bool adopt_legacy_folder(core::Config& config);

}  // namespace quillet::desktop
