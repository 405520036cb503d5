/*
 * Runs a private dbus-daemon as a child process and takes its address from the first line it
 * prints, so a bus object exists only once the daemon has said where it listens. The child moves
 * into that object and ends with it. Each look at who owns a name is a dbus-send process of its
 * own.
 */
#include "tests/support/session_bus.hpp"

#include <chrono>

#include "tests/support/eventually.hpp"
#include "tests/support/file_contents.hpp"

namespace quillet::test_support {

namespace {

// The session bus's configuration without its folders of activatable
// services.
constexpr std::string_view kBusWithoutActivation = R"(<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

std::expected<SessionBus, std::string> SessionBus::start(const std::filesystem::path& dir, bool activation) {
  // With --nofork the spawned process is the bus itself, so dropping the child ends the bus. The
  // address goes to descriptor 1, the pipe that read_line reads.
  std::vector<std::string> argv{"dbus-daemon", "--nofork", "--nopidfile", "--print-address=1"};
  if (activation) {
    argv.emplace_back("--session");
  } else {
    const auto config = dir / "session-bus.conf";
    write_file(config, kBusWithoutActivation);
    argv.push_back("--config-file=" + config.string());
  }
  auto daemon = ChildProcess::spawn(argv, dir / "dbus.log");
  if (!daemon) return std::unexpected(daemon.error());
  auto address = daemon->read_line(std::chrono::seconds(10));
  if (!address) return std::unexpected("dbus-daemon gave no address: " + address.error());
  return SessionBus(std::move(*daemon), std::move(*address));
}

bool SessionBus::wait_for_owner(std::string_view name) const {
  return eventually([&] {
    const auto owner = run_process({"dbus-send", "--bus=" + address_, "--print-reply", "--dest=org.freedesktop.DBus",
                                    "/", "org.freedesktop.DBus.NameHasOwner", "string:" + std::string(name)});
    // A dbus-send that could not be run counts as "not yet" and is tried again.
    return owner && owner->out.find("boolean true") != std::string::npos;
  });
}

}  // namespace quillet::test_support
