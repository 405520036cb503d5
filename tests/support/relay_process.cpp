/*
 * Runs the relay binary as a child process on a loopback port that the kernel picks, and learns
 * the real address from the JSON line the child prints once it listens. The URLs are built from
 * that stored address, while the log and the memory figure are read afresh at each call. Since the
 * constructor is private, an object comes from start, which hands it over only after the ready
 * line was read.
 */
#include "tests/support/relay_process.hpp"

#include <signal.h>

#include <fstream>

#include "tests/support/file_contents.hpp"
#include "tests/support/ready_line.hpp"

namespace quillet::test_support {

std::expected<RelayProcess, std::string> RelayProcess::start(const std::filesystem::path& binary,
                                                             const std::vector<std::string>& flags,
                                                             const std::filesystem::path& work_dir,
                                                             const std::vector<std::string>& environment) {
  std::vector<std::string> argv;
  // env(1) sets the extra variables and then replaces itself with the relay, so the child's pid is
  // still the relay's own. The signals and rss_kib depend on that.
  if (!environment.empty()) {
    argv.push_back("env");
    argv.insert(argv.end(), environment.begin(), environment.end());
  }
  argv.insert(argv.end(), {binary.string(), "--listen", "127.0.0.1:0"});
  argv.insert(argv.end(), flags.begin(), flags.end());
  const auto log_file = work_dir / "relay.log";
  auto child = ChildProcess::spawn(argv, log_file);
  if (!child) return std::unexpected(std::move(child.error()));
  RelayProcess process(std::move(*child), log_file);

  // The log goes in as a callable, so its text is read when it is asked for, not before the relay
  // has written anything.
  auto ready = read_ready_line(
      process.child_, std::chrono::seconds(15), [&] { return process.log(); },
      [&](const nlohmann::json& line) {
        process.listen_ = line.at("listen").get<std::string>();
        process.public_base_ = line.at("publicBase").get<std::string>();
        process.port_ =
            static_cast<std::uint16_t>(std::stoi(process.listen_.substr(process.listen_.rfind(':') + 1)));
      });
  if (!ready) return std::unexpected(ready.error());
  return process;
}

std::string RelayProcess::url(std::string_view path) const { return "http://" + listen_ + std::string(path); }

std::string RelayProcess::relay_address(std::string_view prefix) const {
  return "ws://" + listen_ + std::string(prefix);
}

std::string RelayProcess::log() const { return read_file(log_file_).value_or(std::string()); }

std::size_t RelayProcess::rss_kib() const {
  std::ifstream status("/proc/" + std::to_string(child_.pid()) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // A line such as "VmRSS:     5120 kB" yields 5120: stoul skips the leading blanks and stops at
    // the one before the unit. When the process is gone the file does not open, the loop never
    // runs and the result is 0.
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  return 0;
}

std::expected<ExitCode, std::string> RelayProcess::stop(std::chrono::milliseconds timeout) {
  child_.signal(SIGTERM);
  return child_.wait(timeout);
}

std::expected<ExitCode, std::string> RelayProcess::kill(std::chrono::milliseconds timeout) {
  child_.signal(SIGKILL);
  return child_.wait(timeout);
}

}  // namespace quillet::test_support
