/*
 * Tables of inputs and exact outputs pin down how the relay's address is chosen, how the tunnel's
 * URL is built from an address, and which slug a host asks for. The address cases go through
 * process state, an environment variable set anew for each case. The other tests only compare
 * returned strings.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "server/relay/relay_address.hpp"
#include "tests/support/scoped_env.hpp"

namespace quillet::server::relay {
namespace {
namespace QUILLET_SOURCE_ID {

using test_support::ScopedEnv;

// An empty variable counts as unset. Otherwise nothing is trimmed or checked for URL form, so
// spaces and "not a url" come back unchanged, while a value with the byte 0xff falls back to the
// default.
TEST(RelayUrl, TakesTheVariableVerbatimOrTheDefault) {
  const struct {
    std::optional<std::string> variable;
    std::string expected;
  } cases[] = {
      {std::nullopt, std::string(default_relay_endpoint())},
      {"", std::string(default_relay_endpoint())},
      {"ws://127.0.0.1:9/", "ws://127.0.0.1:9/"},
      {"  ws://h  ", "  ws://h  "},
      {"not a url", "not a url"},
      {"ws://h/\xff", std::string(default_relay_endpoint())},  // not text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable.value_or("(unset)"));
    // Declared inside the loop so that one case's setting ends before the next begins.
    ScopedEnv set(kRelayUrlVariable, c.variable);
    EXPECT_EQ(relay_url(), c.expected);
  }
}

TEST(RelayUrl, DefaultIsAWssPlaceholderThatNeverResolves) {
  const std::string endpoint(default_relay_endpoint());
  EXPECT_TRUE(endpoint.starts_with("wss://"));
  // Also demands that no port or path follows the host.
  EXPECT_TRUE(endpoint.ends_with(".invalid"));
}

TEST(TunnelUrl, RemovesEveryTrailingSlashThenAppendsTheTunnelPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"wss://relay.example", "wss://relay.example/__tunnel"},
      {"wss://relay.example/", "wss://relay.example/__tunnel"},
      {"ws://127.0.0.1:9///", "ws://127.0.0.1:9/__tunnel"},
      {"ws://127.0.0.1:9/base/", "ws://127.0.0.1:9/base/__tunnel"},
      {"ws://127.0.0.1:9/base///", "ws://127.0.0.1:9/base/__tunnel"},
      {"", "/__tunnel"},
  };
  for (const auto& [address, expected] : cases) EXPECT_EQ(tunnel_url(address), expected) << address;
}

// For the first case, the label becomes "study-desk-2nd-floor", with each run of other characters
// turned into one dash and none left at the end. The id loses its dashes, is lowercased and is cut
// to 12 characters, "blueharborla". An id with nothing usable adds no dash, and an empty label
// with an empty id gives "quillet".
TEST(DesiredSlug, FollowsTheLabelAndIdRules) {
  const struct {
    const char* host_name;
    const char* device_id;
    const char* expected;
  } cases[] = {
      {"Study Desk (2nd floor)", "Blue-Harbor-Lantern-42", "study-desk-2nd-floor-blueharborla"},
      {"Caf\u00e9 \u2116 5!", "--", "caf-5"},
      {"!!!", "", "quillet"},
      {"", "", "quillet"},
      {"Office", "9f1c2a7e-5b3d-4c11-8e2f-0a1b2c3d4e5f", "office-9f1c2a7e5b3d"},
      {"Office", "a-b-c", "office-abc"},
      {"Office", "AB", "office-ab"},
      {"--Living--Room--", "x", "living-room-x"},
      {"\u5bb6\u306ePC", "", "pc"},                            // each non-ASCII character is one "-"
      {"\xf0\x9f\x8e\xac Movies", "", "movies"},                // so is one outside the BMP
      {"a\xffz", "", "a-z"},                                    // a byte that is no text too
      {"Office", "!!!---", "office"},
      {"TV", "0123456789abcdefXYZ", "tv-0123456789ab"},
  };
  for (const auto& c : cases) {
    // The id comes first here but second in the table; both are strings, so a swap would still
    // compile.
    EXPECT_EQ(desired_slug(c.device_id, c.host_name), c.expected) << c.host_name << " / " << c.device_id;
  }
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server::relay
