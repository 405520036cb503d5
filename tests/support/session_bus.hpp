#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tests/support/subprocess.hpp"

// A session bus of the test's own (dbus-daemon) for as long as it lives; the
// test points DBUS_SESSION_BUS_ADDRESS at `address()` where it wants it used.
namespace quillet::test_support {

class SessionBus {
 public:
  // With `activation` the machine's own services start on demand, as on a
  // desktop's session bus; without, only what the test runs is ever on the
  // bus. The daemon's log goes to `dir`/dbus.log.
  static std::expected<SessionBus, std::string> start(const std::filesystem::path& dir, bool activation = true);

  const std::string& address() const { return address_; }
  // Waits until some connection owns `name`; false after ten seconds.
  bool wait_for_owner(std::string_view name) const;

 private:
  SessionBus(ChildProcess daemon, std::string address) : daemon_(std::move(daemon)), address_(std::move(address)) {}

  ChildProcess daemon_;
  std::string address_;
};

}  // namespace quillet::test_support
