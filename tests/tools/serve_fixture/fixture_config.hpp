#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/config.hpp"
#include "core/json_record.hpp"
#include "server/http/limits.hpp"
#include "server/server_state.hpp"

// The configuration file of the test host and the line it prints once it
// listens.
namespace quillet::tools {

struct FixtureShare {
  std::optional<std::string> id;  // a new UUID when absent
  std::string name;
  std::string path;
  core::ShareMode scope = core::ShareMode::Local;
  bool read_only = false;
  std::optional<std::string> password;
};

// Listener bounds a test may set, each left at the host's own when absent.
struct FixtureListener {
  std::optional<std::uint32_t> head_timeout_ms;
  std::optional<std::uint32_t> idle_timeout_ms;
  std::optional<std::uint32_t> body_min_rate;
  std::optional<std::uint32_t> body_rate_grace_ms;
  // A body read whole; relay_host holds its tunnel's requests to it too.
  std::optional<std::uint32_t> whole_body_timeout_ms;
  std::optional<std::uint32_t> stop_head_grace_ms;
  std::optional<std::uint32_t> max_connections;
  std::optional<std::uint32_t> max_connections_per_peer;
};

struct FixtureConfig {
  std::uint16_t port = 0;  // 0: any free port
  std::string bind = "127.0.0.1";
  bool pairing_required = true;
  std::optional<std::string> state_db;
  std::vector<FixtureShare> shares;
  FixtureListener listener;
};

struct ReadyShare {
  std::string id;
  std::string name;
  std::string slug;
};

struct ReadyLine {
  std::uint16_t port = 0;
  std::string pin;
  std::string device_id;
  std::vector<ReadyShare> shares;
};

std::expected<FixtureConfig, std::string> read_fixture_config(const std::filesystem::path& file);

// The host's listener bounds with the file's changes.
server::http::ListenerLimits listener_limits(const FixtureListener& listener);

// The served shares, in the file's order, each root made canonical; a
// folder that cannot be resolved is an error naming it.
std::expected<std::vector<server::Share>, std::string> served_shares(const FixtureConfig& config);

// The machine's name, or "localhost".
std::string fixture_host_name();

// The main function of a test host taking "--config FILE": logs to stderr,
// SIGPIPE ignored (a reader that went away must not kill the host through
// its stdout), run(FILE)'s exit code, 1 for an exception, 2 for a usage error.
int fixture_main(int argc, char** argv, std::string_view tool, const std::function<int(const std::string&)>& run);

}  // namespace quillet::tools

template <>
struct quillet::core::JsonRecord<quillet::tools::FixtureShare> {
  using T = quillet::tools::FixtureShare;
  static constexpr std::string_view name = "FixtureShare";
  static constexpr auto members = std::tuple{member("id", &T::id),
                                             member("name", &T::name),
                                             member("path", &T::path),
                                             member("scope", &T::scope, defaulted),
                                             member("readOnly", &T::read_only, defaulted),
                                             member("password", &T::password)};
};

template <>
struct quillet::core::JsonRecord<quillet::tools::FixtureListener> {
  using T = quillet::tools::FixtureListener;
  static constexpr std::string_view name = "FixtureListener";
  static constexpr auto members =
      std::tuple{member("headTimeoutMs", &T::head_timeout_ms),
                 member("idleTimeoutMs", &T::idle_timeout_ms),
                 member("bodyMinRate", &T::body_min_rate),
                 member("bodyRateGraceMs", &T::body_rate_grace_ms),
                 member("wholeBodyTimeoutMs", &T::whole_body_timeout_ms),
                 member("stopHeadGraceMs", &T::stop_head_grace_ms),
                 member("maxConnections", &T::max_connections),
                 member("maxConnectionsPerPeer", &T::max_connections_per_peer)};
};

template <>
struct quillet::core::JsonRecord<quillet::tools::FixtureConfig> {
  using T = quillet::tools::FixtureConfig;
  static constexpr std::string_view name = "FixtureConfig";
  static constexpr auto members =
      std::tuple{member("port", &T::port, defaulted), member("bind", &T::bind, defaulted),
                 member("pairingRequired", &T::pairing_required, defaulted), member("stateDb", &T::state_db),
                 member("shares", &T::shares, defaulted), member("listener", &T::listener, defaulted)};
};

template <>
struct quillet::core::JsonRecord<quillet::tools::ReadyShare> {
  using T = quillet::tools::ReadyShare;
  static constexpr auto members =
      std::tuple{member("id", &T::id), member("name", &T::name), member("slug", &T::slug)};
};

template <>
struct quillet::core::JsonRecord<quillet::tools::ReadyLine> {
  using T = quillet::tools::ReadyLine;
  static constexpr auto members = std::tuple{member("port", &T::port), member("pin", &T::pin),
                                             member("deviceId", &T::device_id), member("shares", &T::shares)};
};
