#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/subprocess.hpp"

// The relay service (quillet-relay) as a subprocess: started on
// 127.0.0.1 with a free port and the given flags, its ready line read back,
// SIGTERM to stop it.
namespace quillet::test_support {

class RelayProcess {
 public:
  // Starts `binary --listen 127.0.0.1:0 FLAGS…` with its stderr in
  // `work_dir`/relay.log, and waits for the ready line;
  // `environment` ("NAME=value") is added to what the process inherits.
  static std::expected<RelayProcess, std::string> start(const std::filesystem::path& binary,
                                                        const std::vector<std::string>& flags,
                                                        const std::filesystem::path& work_dir,
                                                        const std::vector<std::string>& environment = {});

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:PORT", as the ready line gives it.
  const std::string& listen() const { return listen_; }
  const std::string& public_base() const { return public_base_; }
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(std::string_view path) const;
  // The address a host is given: "ws://127.0.0.1:PORT" followed by `prefix`.
  std::string relay_address(std::string_view prefix = {}) const;
  // What the relay has logged so far.
  std::string log() const;
  // VmRSS of the process in KiB (0 when it cannot be read).
  std::size_t rss_kib() const;

  // Sends SIGTERM and waits for the exit code.
  std::expected<ExitCode, std::string> stop(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Ends it at once with SIGKILL, as a crash would, and waits for its end.
  std::expected<ExitCode, std::string> kill(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  RelayProcess(ChildProcess child, std::filesystem::path log_file)
      : child_(std::move(child)), log_file_(std::move(log_file)) {}

  ChildProcess child_;
  std::filesystem::path log_file_;
  std::uint16_t port_ = 0;
  std::string listen_;
  std::string public_base_;
};

}  // namespace quillet::test_support
