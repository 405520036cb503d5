#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/command_fixture_process.hpp"
#include "tests/support/subprocess.hpp"

// A real host that makes its shares of scope remote reachable through a
// relay: the desktop's command table and host manager (tests/tools/
// command_fixture) as a subprocess, started with start_host as the page
// would. The relay address goes in through QUILLET_RELAY_URL, and the public
// URL that the relay gave comes back through host_status.
namespace quillet::test_support {

struct RelayedHostOptions {
  std::string relay_address;  // QUILLET_RELAY_URL
  std::vector<std::pair<std::string, std::filesystem::path>> remote_shares;  // name, folder
  std::vector<std::pair<std::string, std::filesystem::path>> local_shares;
  // Certificates the host trusts for "wss" (SSL_CERT_FILE); none: the system's.
  std::optional<std::filesystem::path> ca_file;
};

class RelayedHostProcess {
 public:
  // Writes the host's settings under `work_dir` (its own configuration
  // folder), starts `command_fixture` there (its stderr in
  // `work_dir`/fixture.log), starts the host and waits until the relay has
  // registered it; a host that could not register is an error that holds
  // its last status and its log.
  static std::expected<RelayedHostProcess, std::string> start(const std::filesystem::path& command_fixture,
                                                              const RelayedHostOptions& options,
                                                              const std::filesystem::path& work_dir);

  const std::string& public_url() const { return public_url_; }
  const std::string& pin() const { return pin_; }
  // The id of the share called `name` (empty when there is none).
  std::string share_id(std::string_view name) const;
  std::string log() const;

  // Ends the host at once (SIGKILL): its tunnel drops without a goodbye.
  void kill();

 private:
  RelayedHostProcess(std::filesystem::path work_dir, std::vector<std::string> argv)
      : fixture_(std::make_unique<CommandFixtureProcess>("env", work_dir, argv)),
        log_file_(work_dir / "fixture.log") {}

  std::unique_ptr<CommandFixtureProcess> fixture_;
  std::filesystem::path log_file_;
  std::string public_url_;
  std::string pin_;
  std::vector<std::pair<std::string, std::string>> shares_;  // name, id
};

}  // namespace quillet::test_support
