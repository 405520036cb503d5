/*
 * Prepares a private configuration and home folder, launches the command fixture through env(1)
 * with the relay's address, and drives it by JSON commands until the host is registered. The order
 * matters: the settings have to be on disk before start_host is sent, and the public URL and pin
 * are taken from the last status polled. Share ids are noted while the settings are built, so
 * looking one up needs no question to the host.
 */
#include "tests/support/relayed_host_process.hpp"

#include <signal.h>

#include "core/config.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/file_contents.hpp"
#include "tests/support/free_port.hpp"

namespace quillet::test_support {

namespace fs = std::filesystem;

std::expected<RelayedHostProcess, std::string> RelayedHostProcess::start(const fs::path& command_fixture,
                                                                         const RelayedHostOptions& options,
                                                                         const fs::path& work_dir) {
  // Settings of a loopback host without mDNS, in a configuration folder of
  // its own; the environment goes in through env(1), so this process's own
  // stays as it is.
  const fs::path config_home = work_dir / "config";
  const fs::path home = work_dir / "home";
  fs::create_directories(home);
  core::Config config;
  config.host_name = "Relayed Host";
  config.port = free_port();
  config.bind = "127.0.0.1";
  config.mdns_enabled = false;
  config.require_pairing = true;
  config.device_id = "5b7c2d1e-0f3a-4c6b-9d8e-7a6b5c4d3e2f";
  std::vector<std::pair<std::string, std::string>> shares;
  // Remote shares are added before local ones, and share_id returns the first match, so a name
  // used in both lists resolves to the remote share.
  const auto add_shares = [&](const auto& folders, core::ShareMode scope) {
    for (const auto& [name, folder] : folders) {
      core::ShareConfig share = core::new_share_config(folder, name);
      share.scope = scope;
      // The id is copied before the share is moved into the config.
      shares.emplace_back(name, share.id);
      config.shares.push_back(std::move(share));
    }
  };
  add_shares(options.remote_shares, core::ShareMode::Remote);
  add_shares(options.local_shares, core::ShareMode::Local);
  if (auto saved = core::save_config(config, config_home / "quillet" / "config.db"); !saved) {
    return std::unexpected("host settings: " + saved.error().message());
  }

  // The constructor runs "env" with these arguments. env takes leading NAME=value words as
  // variables and the first word without "=" as the program, so the fixture's path has to come
  // after all of them.
  std::vector<std::string> argv{"XDG_CONFIG_HOME=" + config_home.string(), "HOME=" + home.string(),
                                "QUILLET_RELAY_URL=" + options.relay_address};
  if (options.ca_file) argv.push_back("SSL_CERT_FILE=" + options.ca_file->string());
  argv.push_back(command_fixture.string());
  RelayedHostProcess process(work_dir, std::move(argv));
  process.shares_ = std::move(shares);

  const auto started = process.fixture_->command("start_host", nlohmann::json::object());
  if (started.value("ok", false) != true) {
    return std::unexpected("start_host: " + started.dump() + "\n" + process.log());
  }
  // The attempt itself is bounded by the host's own 12 s deadline; one that
  // failed leaves its note in place of "Connecting…".
  nlohmann::json status;
  bool registered = false;
  // Polling ends on success or on a failure note, so a refused host is reported without using up
  // the 20 s. That limit is longer than the host's own 12 s, which lets its note arrive first. The
  // result of the wait is ignored because `registered` already tells the outcomes apart.
  eventually(
      [&] {
        status = process.fixture_->command("host_status", nlohmann::json::object()).value("value", nlohmann::json());
        // value() throws on JSON that is not an object, so a reply without a usable status is
        // turned into null here and counts as not registered yet.
        const auto url = status.is_object() ? status.value("publicUrl", nlohmann::json()) : nlohmann::json();
        registered = url.is_string() && !url.get<std::string>().empty();
        const auto note = status.is_object() ? status.value("remoteNote", nlohmann::json()) : nlohmann::json();
        // An empty note and "Connecting…" both mean the attempt is still open; any other text ends
        // the wait as a failure.
        const bool failed = note.is_string() && !note.get<std::string>().empty() && note != "Connecting\u2026";
        return registered || failed;
      },
      std::chrono::seconds(20));
  if (!registered) return std::unexpected("not registered: " + status.dump() + "\n" + process.log());
  process.public_url_ = status.at("publicUrl").get<std::string>();
  process.pin_ = status.at("pin").get<std::string>();
  return process;
}

std::string RelayedHostProcess::share_id(std::string_view name) const {
  for (const auto& [share_name, id] : shares_) {
    if (share_name == name) return id;
  }
  return {};
}

std::string RelayedHostProcess::log() const { return read_file(log_file_).value_or(std::string()); }

void RelayedHostProcess::kill() {
  // SIGKILL cannot be caught, so the host gets no chance to close its tunnel. The wait gives the
  // process up to 10 s to be gone before the caller goes on, and its result is dropped because a
  // killed process has no useful exit code.
  fixture_->child().signal(SIGKILL);
  (void)fixture_->child().wait(std::chrono::seconds(10));
}

}  // namespace quillet::test_support
