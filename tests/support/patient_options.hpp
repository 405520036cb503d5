#pragma once

#include <chrono>

#include "server/relay/session.hpp"
#include "server/relay/tunnel.hpp"

// Options for the host's side of the relay in tests whose waits must end by
// what the test is about, whatever the machine's pace. Only for binaries
// that link quillet_server_relay.
namespace quillet::test_support {

// Longer than any test runs: a timer this long never ends a wait of one.
inline constexpr std::chrono::minutes kLongerThanAnyTest{10};

// A tunnel that never pings, never gives up on a silent relay and never runs
// out of time for a body read whole within a test.
inline server::relay::TunnelOptions patient_tunnel_options() {
  server::relay::TunnelOptions options;
  options.ping_interval = kLongerThanAnyTest;
  options.silence_limit = kLongerThanAnyTest;
  options.whole_body_timeout = kLongerThanAnyTest;
  return options;
}

// An attempt whose deadline and tunnel timers are all that long. A test
// about one timer sets that one short: then only the fault it looks for, or
// that timer, can end its wait, and the note, code or error says which.
inline server::relay::SessionOptions patient_session_options() {
  server::relay::SessionOptions options;
  options.deadline = kLongerThanAnyTest;
  options.tunnel = patient_tunnel_options();
  return options;
}

}  // namespace quillet::test_support
