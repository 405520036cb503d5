#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "desktop/host_manager.hpp"
#include "desktop/runtime.hpp"
#include "tests/support/config_home.hpp"
#include "tests/support/curl.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/free_port.hpp"

// The desktop's host manager as the tests run it: real settings and state
// databases in a temporary configuration folder, a listener runtime of its
// own, real share folders and a free port on 127.0.0.1. Only for binaries
// that link quillet_desktop_lib.
namespace quillet::test_support {

// An mDNS advertiser for host-manager tests, which must send no mDNS: it
// records each call and answers an error (so the host runs without an
// advertisement, as after a failed one). While closed it holds the start
// that calls it, which keeps a restart pending for as long as a test needs.
class AdvertiserGate {
 public:
  struct Call {
    std::string host_name;
    std::uint16_t port = 0;
    bool any_remote = false;
  };
  static constexpr std::string_view kError = "mDNS daemon: not in this test";

  desktop::HostManager::MdnsAdvertiser advertiser() {
    return [this](std::string_view host_name, std::uint16_t port, bool any_remote)
               -> std::expected<core::MdnsAdvertisement, std::string> {
      std::unique_lock lock(mutex_);
      calls_.push_back({std::string(host_name), port, any_remote});
      ++held_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
      --held_;
      return std::unexpected(std::string(kError));
    };
  }
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // True once `count` starts are held at the gate.
  bool holding(std::size_t count, std::chrono::milliseconds limit = kWaitLimit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return held_ >= count; });
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  std::size_t held_ = 0;
  std::vector<Call> calls_;
};

class DesktopHost {
 public:
  explicit DesktopHost(std::shared_ptr<desktop::RemoteConnector> connector = nullptr,
                       desktop::HostManager::MdnsAdvertiser advertise = nullptr)
      : port_(free_port()) {
    manager_.emplace(
        desktop::HostManager::Parts{listener_.executor(), std::move(connector), std::move(advertise), nullptr});
  }
  ~DesktopHost() { manager_.reset(); }
  DesktopHost(const DesktopHost&) = delete;
  DesktopHost& operator=(const DesktopHost&) = delete;

  desktop::HostManager& manager() { return *manager_; }
  // The generation of the running record; none while stopped.
  std::optional<std::uint64_t> running_generation() {
    return manager_->with_running([](const desktop::RunningHost* host) {
      return host ? std::optional<std::uint64_t>(host->generation) : std::nullopt;
    });
  }
  const ConfigHome& home() const { return home_; }
  std::uint16_t port() const { return port_; }

  // A new folder `name` under the temporary folder.
  std::filesystem::path folder(std::string_view name) const {
    auto path = home_.root() / "shares" / std::string(name);
    std::filesystem::create_directories(path);
    return path;
  }

  // Settings of a test host: loopback only, no mDNS, the free port.
  core::Config settings(std::vector<core::ShareConfig> shares = {}) const {
    core::Config config;
    config.host_name = "Test Host";
    config.port = port_;
    config.bind = "127.0.0.1";
    config.mdns_enabled = false;
    config.require_pairing = true;
    config.device_id = "5b7c2d1e-0f3a-4c6b-9d8e-7a6b5c4d3e2f";
    config.shares = std::move(shares);
    return config;
  }
  // A share of `folder(name)`.
  core::ShareConfig share(std::string_view name, core::ShareMode scope = core::ShareMode::Local) const {
    core::ShareConfig share = core::new_share_config(folder(name), std::string(name));
    share.scope = scope;
    return share;
  }
  void save(const core::Config& config) const {
    auto saved = core::save_config(config, home_.config_db());
    EXPECT_TRUE(saved.has_value()) << saved.error().message();
  }
  core::Config saved() const {
    auto loaded = core::load_config(home_.config_db());
    EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
    return loaded.value_or(core::Config{});
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // curl's answer for `path` (-sS, 20 s limit) with extra `options`.
  CurlAnswer get(std::string_view path, std::vector<std::string> options = {}) const {
    return fetch(url(path), std::move(options));
  }
  // The same for a whole URL (the relay's public front, say).
  static CurlAnswer fetch(const std::string& url, std::vector<std::string> options = {}) {
    options.push_back(url);
    auto answer = curl(options);
    EXPECT_TRUE(answer.has_value()) << answer.error();
    return answer.value_or(CurlAnswer{});
  }
  // True once /api/v1/health answers 200.
  bool serving(std::chrono::milliseconds limit = kWaitLimit) const {
    return eventually([&] { return health_status() == 200; }, limit);
  }
  // True once connecting is refused (curl's exit code 7).
  bool refusing(std::chrono::milliseconds limit = kWaitLimit) const {
    return eventually([&] { return health_status() < 0; }, limit);
  }

  // Pairs a device by PIN with the share and answers its token.
  std::string pair(const std::string& share_id, const std::string& pin, const std::string& device) const {
    return pair_at(url(""), share_id, pin, device);
  }
  // The same through `base`, the API's address without its trailing "/"
  // (a relay's public URL, say).
  static std::string pair_at(const std::string& base, const std::string& share_id, const std::string& pin,
                             const std::string& device) {
    const std::vector<std::string> json = {"-X", "POST", "-H", "content-type: application/json", "--data-binary"};
    auto with = [&](std::string body) {
      auto options = json;
      options.push_back(std::move(body));
      return options;
    };
    const auto started = fetch(base + "/api/v1/shares/" + share_id + "/pair/start", with("{}"));
    const auto session = nlohmann::json::parse(started.body, nullptr, false);
    if (!session.is_object() || !session.contains("pairingId")) {
      ADD_FAILURE() << "pair/start: " << started.status << " " << started.body;
      return "";
    }
    const nlohmann::json confirm{
        {"pairingId", session.at("pairingId")}, {"pin", pin}, {"clientName", device}};
    const auto confirmed = fetch(base + "/api/v1/shares/" + share_id + "/pair/confirm", with(confirm.dump()));
    const auto grant = nlohmann::json::parse(confirmed.body, nullptr, false);
    if (!grant.is_object() || !grant.contains("token")) {
      ADD_FAILURE() << "pair/confirm: " << confirmed.status << " " << confirmed.body;
      return "";
    }
    return grant.at("token").get<std::string>();
  }

  // Through `base`: pairs a device by PIN with the share, then lists its top
  // folder, which must hold `file`, and downloads `file`, whose bytes must be
  // `contents`. Answers the token.
  static std::string pair_list_and_download(const std::string& base, const std::string& share_id,
                                            const std::string& pin, const std::string& file,
                                            const std::string& contents) {
    const std::string token = pair_at(base, share_id, pin, "Phone");
    if (token.empty()) return token;
    const std::vector<std::string> bearer{"-H", "Authorization: Bearer " + token};
    const std::string share = base + "/api/v1/shares/" + share_id;
    const auto listing = fetch(share + "/files?path=", bearer);
    EXPECT_EQ(listing.status, 200);
    EXPECT_NE(listing.body.find("\"" + file + "\""), std::string::npos) << listing.body;
    const auto download = fetch(share + "/files/download?path=" + file, bearer);
    EXPECT_EQ(download.status, 200);
    EXPECT_TRUE(download.body == contents) << "the download of " << file << " differs";
    return token;
  }

 private:
  // The health route's status, or -1 when the connection is refused.
  int health_status() const {
    auto answer = curl({"--max-time", "2", url("/api/v1/health")});
    if (!answer) return 0;
    if (answer->exit_code == 7) return -1;
    return answer->status;
  }

  ConfigHome home_;  // first: the environment is set before any thread runs
  std::uint16_t port_;
  desktop::Runtime listener_{2};
  std::optional<desktop::HostManager> manager_;
};

}  // namespace quillet::test_support
