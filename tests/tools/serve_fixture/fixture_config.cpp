/*
 * Turns a JSON configuration file into the shares and limits a test server is built from, and
 * gives such tools a common main. fixture_main checks the command line and hands the file name to
 * the tool's run function, which can then read the configuration and derive the rest from it.
 * Failures come back as text, leaving the caller to print them.
 */
#include "tests/tools/serve_fixture/fixture_config.hpp"

#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include "core/log.hpp"
#include "core/uuid.hpp"

namespace quillet::tools {

std::expected<FixtureConfig, std::string> read_fixture_config(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  auto config = core::read_json_record<FixtureConfig>(text.str());
  if (!config) return std::unexpected(file.string() + ": " + config.error().with_path());
  return std::move(*config);
}

server::http::ListenerLimits listener_limits(const FixtureListener& listener) {
  using std::chrono::milliseconds;
  server::http::ListenerLimits limits;
  // A setting left out keeps the default of ListenerLimits; the test is for presence, so a given 0
  // is applied too.
  if (listener.head_timeout_ms) limits.head_timeout = milliseconds(*listener.head_timeout_ms);
  if (listener.idle_timeout_ms) limits.idle_timeout = milliseconds(*listener.idle_timeout_ms);
  if (listener.body_min_rate) limits.body_min_rate = *listener.body_min_rate;
  if (listener.body_rate_grace_ms) limits.body_rate_grace = milliseconds(*listener.body_rate_grace_ms);
  if (listener.whole_body_timeout_ms) limits.whole_body_timeout = milliseconds(*listener.whole_body_timeout_ms);
  if (listener.stop_head_grace_ms) limits.stop_head_grace = milliseconds(*listener.stop_head_grace_ms);
  if (listener.max_connections) limits.max_connections = *listener.max_connections;
  if (listener.max_connections_per_peer) limits.max_connections_per_peer = *listener.max_connections_per_peer;
  return limits;
}

std::expected<std::vector<server::Share>, std::string> served_shares(const FixtureConfig& config) {
  std::vector<server::Share> shares;
  for (const FixtureShare& entry : config.shares) {
    std::error_code error;
    // Resolves symbolic links and relative paths, and fails for a path that does not exist. One
    // bad folder fails the whole list.
    std::filesystem::path root = std::filesystem::canonical(entry.path, error);
    if (error) return std::unexpected("share folder " + entry.path + ": " + error.message());
    if (!std::filesystem::is_directory(root, error)) {
      return std::unexpected("share folder " + entry.path + ": not a folder");
    }
    // Without an id in the configuration the share gets a fresh one, so it differs from run to
    // run.
    shares.push_back(server::Share{entry.id.value_or(core::new_uuid_v4()), entry.name,
                                   core::share_slug(entry.name), std::move(root), entry.password, entry.scope,
                                   entry.read_only});
  }
  return shares;
}

std::string fixture_host_name() {
  // Zero-filled, with the last byte withheld from gethostname, so even a name cut short stays
  // terminated.
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return "localhost";
  return name.data();
}

int fixture_main(int argc, char** argv, std::string_view tool, const std::function<int(const std::string&)>& run) {
  if (argc != 3 || std::string_view(argv[1]) != "--config") {
    std::fprintf(stderr, "usage: %.*s --config FILE\n", static_cast<int>(tool.size()), tool.data());
    return 2;
  }
  // Writing to a closed pipe or socket then fails with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  const auto logging = core::log::add_sink(std::make_shared<core::log::StreamSink>(stderr));
  try {
    return run(argv[2]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(tool.size()), tool.data(), error.what());
    return 1;
  }
}

}  // namespace quillet::tools
