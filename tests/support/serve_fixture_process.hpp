#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/subprocess.hpp"

// The test host (tests/tools/serve_fixture) as a subprocess: a config file
// written from options, the ready line read back, SIGTERM to stop it.
namespace quillet::test_support {

struct FixtureShareOptions {
  std::string name;
  std::filesystem::path path;
  std::string scope = "local";  // or "remote"
  bool read_only = false;
  std::optional<std::string> password;
  std::optional<std::string> id;  // the host draws one when absent
};

struct FixtureOptions {
  std::uint16_t port = 0;  // 0: any free port
  std::string bind = "127.0.0.1";
  bool pairing_required = true;
  std::optional<std::filesystem::path> state_db;
  std::vector<FixtureShareOptions> shares;
  // How long a body the host reads whole may take, on its LAN listener (or,
  // for relay_host, its tunnel); the host's own bound when absent.
  std::optional<std::chrono::milliseconds> whole_body_timeout;
};

struct FixtureShare {
  std::string id;
  std::string name;
  std::string slug;
};

// Writes `options` as the configuration file of a test host (serve_fixture,
// relay_host).
std::expected<void, std::string> write_fixture_config(const FixtureOptions& options,
                                                      const std::filesystem::path& file);

class ServeFixtureProcess {
 public:
  // Writes `work_dir`/fixture.json, starts `binary` with it (its stderr to
  // `work_dir`/fixture.log) and waits for the ready line.
  static std::expected<ServeFixtureProcess, std::string> start(const std::filesystem::path& binary,
                                                               const FixtureOptions& options,
                                                               const std::filesystem::path& work_dir);

  std::uint16_t port() const { return port_; }
  const std::string& pin() const { return pin_; }
  const std::string& device_id() const { return device_id_; }
  const std::vector<FixtureShare>& shares() const { return shares_; }
  // The relay's public URL of a host reached through the relay (relay_host);
  // empty for one on the LAN.
  const std::string& public_url() const { return public_url_; }
  pid_t pid() const { return child_.pid(); }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path) const;
  // What the host has logged so far.
  std::string log() const;

  // Sends SIGTERM and waits for the exit code.
  std::expected<ExitCode, std::string> stop(std::chrono::milliseconds timeout = std::chrono::seconds(15));

 private:
  ServeFixtureProcess(ChildProcess child, std::filesystem::path log_file)
      : child_(std::move(child)), log_file_(std::move(log_file)) {}

  ChildProcess child_;
  std::filesystem::path log_file_;
  std::uint16_t port_ = 0;
  std::string pin_;
  std::string device_id_;
  std::vector<FixtureShare> shares_;
  std::string public_url_;
};

}  // namespace quillet::test_support
