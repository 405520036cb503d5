/*
 * Turns the options into a JSON file, starts the test host with that file as its configuration,
 * and fills the object from the single JSON line the host prints when ready. Failures on the way,
 * from writing the file to parsing that line, come back as error strings. Afterwards the port, pin
 * and share list are fixed values, while the log is read from disk at each call.
 */
#include "tests/support/serve_fixture_process.hpp"

#include <signal.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace quillet::test_support {

namespace {

// The key names are the contract with the program that reads the file, so a change here needs the
// same change there. A missing password or state database is written as null.
nlohmann::json config_json(const FixtureOptions& options) {
  nlohmann::json shares = nlohmann::json::array();
  for (const FixtureShareOptions& share : options.shares) {
    nlohmann::json entry{{"name", share.name},
                         {"path", share.path.string()},
                         {"scope", share.scope},
                         {"readOnly", share.read_only},
                         {"password", share.password ? nlohmann::json(*share.password) : nlohmann::json()}};
    // Unlike the password, an absent id leaves its key out entirely.
    if (share.id) entry["id"] = *share.id;
    shares.push_back(std::move(entry));
  }
  // Starting from an empty object makes the file hold {} rather than null when no listener option
  // is set. A timeout of 2 s is written as 2000.
  nlohmann::json listener = nlohmann::json::object();
  if (options.whole_body_timeout) listener["wholeBodyTimeoutMs"] = options.whole_body_timeout->count();
  return {{"port", options.port},
          {"bind", options.bind},
          {"pairingRequired", options.pairing_required},
          {"stateDb", options.state_db ? nlohmann::json(options.state_db->string()) : nlohmann::json()},
          {"shares", std::move(shares)},
          {"listener", std::move(listener)}};
}

}  // namespace

std::expected<void, std::string> write_fixture_config(const FixtureOptions& options,
                                                      const std::filesystem::path& file) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << config_json(options).dump();
  // A failed open leaves the stream in its fail state through the write, so a missing folder is
  // reported here too.
  if (!out) return std::unexpected("cannot write " + file.string());
  return {};
}

std::expected<ServeFixtureProcess, std::string> ServeFixtureProcess::start(
    const std::filesystem::path& binary, const FixtureOptions& options,
    const std::filesystem::path& work_dir) {
  const auto config_file = work_dir / "fixture.json";
  if (auto written = write_fixture_config(options, config_file); !written) {
    return std::unexpected(std::move(written.error()));
  }
  const auto log_file = work_dir / "fixture.log";
  auto child = ChildProcess::spawn({binary.string(), "--config", config_file.string()}, log_file);
  if (!child) return std::unexpected(std::move(child.error()));
  ServeFixtureProcess process(std::move(*child), log_file);

  auto line = process.child_.read_line(std::chrono::seconds(15));
  // The log is added because a host that ends during startup usually gives its reason on stderr,
  // not on the stream read here.
  if (!line) return std::unexpected("no ready line: " + line.error() + "\nlog:\n" + process.log());
  // Broken JSON, a missing key and a value of the wrong type all throw types derived from this one
  // exception, so each becomes an error that quotes the line.
  try {
    const auto ready = nlohmann::json::parse(*line);
    process.port_ = ready.at("port").get<std::uint16_t>();
    process.pin_ = ready.at("pin").get<std::string>();
    process.device_id_ = ready.at("deviceId").get<std::string>();
    // The one optional key: when absent it gives an empty string, but a null would still throw and
    // be reported as unreadable.
    process.public_url_ = ready.value("publicUrl", std::string());
    for (const auto& share : ready.at("shares")) {
      // Shares keep the order in which the host lists them.
      process.shares_.push_back({share.at("id").get<std::string>(), share.at("name").get<std::string>(),
                                 share.at("slug").get<std::string>()});
    }
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected("unreadable ready line " + *line + ": " + error.what());
  }
  return process;
}

std::string ServeFixtureProcess::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// A log file that does not exist gives an empty string, which lets start call this while building
// an error message.
std::string ServeFixtureProcess::log() const {
  std::ifstream in(log_file_, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::expected<ExitCode, std::string> ServeFixtureProcess::stop(std::chrono::milliseconds timeout) {
  child_.signal(SIGTERM);
  return child_.wait(timeout);
}

}  // namespace quillet::test_support
