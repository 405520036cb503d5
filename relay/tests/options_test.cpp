// The command line: flags, values and the checks that span flags.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/options.hpp"
#include "relay/service.hpp"
#include "relay/trusted_proxies.hpp"

namespace quillet::relay {
namespace {
namespace QUILLET_SOURCE_ID {

using ::testing::HasSubstr;

// The arguments begin at the first flag, with no program name before them, so `{}` is a relay
// started without flags. The views own nothing: callers pass literals or text that lives through
// the call.
std::expected<Command, std::string> parse(std::vector<std::string_view> args) { return parse_command_line(args); }

TEST(RelayOptions, DefaultsAreTheLimitsDefaults) {
  auto command = parse({});
  // The text after `<<` is evaluated only when the assertion fails, which is the only time
  // `error()` may be read. The same pattern guards the other assertions that stream an error.
  ASSERT_TRUE(command.has_value()) << command.error();
  EXPECT_EQ(command->options.listen_host, "127.0.0.1");
  EXPECT_EQ(command->options.listen_port, 8080);
  EXPECT_EQ(command->options.tunnel_prefix, "");
  // Compared with a fresh `Limits`, so the parser may keep no second copy of this default; the two
  // limits below are pinned to their values instead.
  EXPECT_EQ(command->options.limits.ping_interval, Limits{}.ping_interval);
  EXPECT_EQ(command->options.limits.no_progress_timeout, std::chrono::seconds(30));
  EXPECT_EQ(command->options.limits.pairing_ttl, std::chrono::minutes(5));
}

// A value may follow its flag as the next argument or after `=`. The ping pair also has to pass
// the check across flags: the timeout of 1m is longer than the interval of 2s.
TEST(RelayOptions, TakesEveryFormOfValue) {
  auto command = parse({"--listen", "[::1]:0", "--public-base=https://relay.example.org/", "--tunnel-prefix",
                        "secret/door/", "--no-progress-timeout", "250ms", "--ping-interval=2", "--ping-timeout",
                        "1m", "--max-body-bytes", "3MiB", "--max-tunnels", "7", "--tls-cert", "c.pem", "--tls-key",
                        "k.pem"});
  ASSERT_TRUE(command.has_value()) << command.error();
  const Options& options = command->options;
  // The brackets only keep the IPv6 address apart from the port, and are gone from the stored
  // host.
  EXPECT_EQ(options.listen_host, "::1");
  // Port 0 is accepted here: it asks the system for any free port.
  EXPECT_EQ(options.listen_port, 0);
  // The final slash is dropped, so a path that starts with a slash can be appended as it is.
  EXPECT_EQ(options.public_base, "https://relay.example.org");
  // Slashes are normalized at both ends: `secret/door/` gains a leading one and loses its trailing
  // one.
  EXPECT_EQ(options.tunnel_prefix, "/secret/door");
  EXPECT_EQ(options.limits.no_progress_timeout, std::chrono::milliseconds(250));
  // A bare number counts as seconds, so `2` is 2s.
  EXPECT_EQ(options.limits.ping_interval, std::chrono::seconds(2));
  EXPECT_EQ(options.limits.ping_timeout, std::chrono::minutes(1));
  EXPECT_EQ(options.limits.max_body_bytes, 3u * 1024 * 1024);
  EXPECT_EQ(options.limits.max_tunnels, 7u);
  EXPECT_EQ(options.tls_cert, std::filesystem::path("c.pem"));
}

TEST(RelayOptions, RefusesWhatItCannotUse) {
  struct Case {
    std::vector<std::string_view> args;
    // A part of the message is enough to match, so a case pins down the reason and not the whole
    // wording.
    std::string error;
  };
  // Each case is a command line of its own, with defaults for whatever it leaves out. Several sit
  // just past a limit: /33 for IPv4's 32 bits, /129 for IPv6's 128, and port 70000 above 65535.
  // 4294967304 is 2^32 + 8, which would pass as /8 if the number were cut to 32 bits.
  const std::vector<Case> cases = {
      {{"--frobnicate"}, "unknown flag --frobnicate"},
      {{"--max-tunnels"}, "--max-tunnels needs a value"},
      {{"--max-tunnels", "0"}, "--max-tunnels 0: expected a whole number above 0"},
      {{"--max-tunnels", "-3"}, "expected a whole number"},
      {{"--head-timeout", "1.5s"}, "expected a duration"},
      {{"--head-timeout", "0ms"}, "expected a duration"},
      {{"--max-head-bytes", "12kb"}, "expected a size"},
      {{"--listen", "localhost"}, "expected HOST:PORT"},
      {{"--listen", "127.0.0.1:70000"}, "expected HOST:PORT"},
      {{"--public-base", "ftp://relay.example.org"}, "expected an http or https URL"},
      {{"--public-base", "https://relay.example.org/?x=1"}, "expected an http or https URL"},
      {{"--tunnel-prefix", "a b"}, "expected a path"},
      {{"--tunnel-prefix", "a//b"}, "expected a path"},
      {{"--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
      {{"--ping-interval", "30s", "--ping-timeout", "20s"}, "--ping-timeout must be longer"},
      {{"--max-frame-bytes", "2MiB", "--max-message-bytes", "1MiB"}, "--max-frame-bytes must not exceed"},
      {{"--body-frame-bytes", "16MiB"}, "--body-frame-bytes must leave 5 bytes below 16MiB"},
      {{"--public-base", "http://0.0.0.0:8080"}, "not 0.0.0.0 or [::]"},
      {{"--public-base", "http://[::]:8080"}, "not 0.0.0.0 or [::]"},
      {{"--client-ip-proxies", ""}, "expected IP addresses or ADDRESS/BITS ranges"},
      {{"--client-ip-proxies", "10.0.0.0/33"}, "expected IP addresses"},
      {{"--client-ip-proxies", "fd00::/129"}, "expected IP addresses"},
      {{"--client-ip-proxies", "10.0.0.1,"}, "expected IP addresses"},
      {{"--client-ip-proxies", "proxy.example.org"}, "expected IP addresses"},
      {{"--client-ip-proxies", "10.0.0.0/"}, "expected IP addresses"},
      {{"--client-ip-proxies", "10.0.0.0/8x"}, "expected IP addresses"},
      {{"--client-ip-proxies", "10.0.0.0/-8"}, "expected IP addresses"},
      {{"--client-ip-proxies", "10.0.0.0/4294967304"}, "expected IP addresses"},
      {{"--client-ip-proxies", "::ffff:10.0.0.0/129"}, "expected IP addresses"},
  };
  for (const Case& c : cases) {
    auto command = parse(c.args);
    // `front()` labels the failure, so a case needs at least one argument.
    ASSERT_FALSE(command.has_value()) << c.args.front();
    EXPECT_THAT(command.error(), HasSubstr(c.error)) << c.args.front();
  }
}

// Hosts put their public URL into QR codes: a relay on every address of
// the machine must be told the one devices reach.
TEST(RelayOptions, AWildcardListenerNeedsAPublicBase) {
  for (const std::string_view listen : {"0.0.0.0:0", "[::]:0"}) {
    auto command = parse({"--listen", listen});
    // Parsing succeeds on a wildcard address; it is `RelayService::create` that refuses it when no
    // public base came with it.
    ASSERT_TRUE(command.has_value()) << command.error();
    auto service = RelayService::create(command->options);
    ASSERT_FALSE(service.has_value()) << listen;
    EXPECT_THAT(service.error(), HasSubstr("pass --public-base with the URL at which the public reaches this relay"));
  }
}

TEST(RelayOptions, HelpListsEveryLimitWithItsDefault) {
  // Help wins although a valid flag comes before it, and the outcome is a command of its own kind,
  // not an error.
  auto command = parse({"--max-tunnels", "5", "--help"});
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(command->kind, Command::Kind::Help);
  const std::string usage = usage_text();
  for (const char* flag : {"--max-tunnels N", "--no-progress-timeout DURATION", "--queue-frames N",
                           "--response-buffer-bytes SIZE", "--max-wrong-claims N", "--pairing-ttl DURATION"}) {
    EXPECT_THAT(usage, HasSubstr(flag));
  }
  // These are looked for anywhere in the text, not beside a given flag. 30s and 5m are the
  // no-progress timeout and pairing lifetime that the defaults test pins, so a changed default has
  // to be changed in both tests.
  EXPECT_THAT(usage, HasSubstr("(default: 30s)"));
  EXPECT_THAT(usage, HasSubstr("(default: 5m)"));
  EXPECT_THAT(usage, HasSubstr("(default: 64KiB)"));
}

// Only the peers named are believed; a range covers what its bits say, and
// an IPv4 peer carried in IPv6 (a dual-stack listener) is that IPv4 peer.
TEST(RelayOptions, TheNamedProxiesAreTheOnlyOnesBelieved) {
  const auto proxies = TrustedProxies::parse("10.1.2.3, 192.168.0.0/16,fd00:1::/32,::1");
  ASSERT_TRUE(proxies.has_value());
  const std::pair<const char*, bool> cases[] = {
      {"10.1.2.3", true},       {"10.1.2.4", false},        {"192.168.200.7", true},
      {"192.169.0.1", false},   {"::ffff:10.1.2.3", true},  {"fd00:1:ffff::9", true},
      {"fd00:2::1", false},     {"::1", true},              {"127.0.0.1", false},
  };
  for (const auto& [address, believed] : cases) {
    EXPECT_EQ(proxies->contains(boost::asio::ip::make_address(address)), believed) << address;
  }
  // A range is its network whatever host bits it is written with; IPv4
  // carried in IPv6 is IPv4, ranges included; a link-local peer's interface
  // does not matter; /0 is everything of its family.
  struct RangeCase {
    const char* list;
    const char* address;
    bool believed;
  };
  const RangeCase ranges[] = {
      {"10.1.2.3/16", "10.1.200.9", true},        {"10.1.2.3/16", "10.2.0.1", false},
      {"::ffff:10.0.0.0/104", "10.9.9.9", true},  {"::ffff:10.0.0.0/104", "::ffff:10.9.9.9", true},
      {"::ffff:10.0.0.0/104", "11.0.0.1", false}, {"::ffff:10.1.2.3", "10.1.2.3", true},
      {"fe80::/10", "fe80::1%1", true},           {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},        {"::/0", "2001:db8::1", true},
      {"192.0.2.1/32", "192.0.2.1", true},        {"192.0.2.1/32", "192.0.2.2", false},
  };
  for (const RangeCase& c : ranges) {
    const auto named = TrustedProxies::parse(c.list);
    ASSERT_TRUE(named.has_value()) << c.list;
    EXPECT_EQ(named->contains(boost::asio::ip::make_address(c.address)), c.believed) << c.list << " " << c.address;
  }
  // Without the flag, a proxy on this machine.
  const TrustedProxies local;
  EXPECT_TRUE(local.contains(boost::asio::ip::make_address("127.0.0.1")));
  EXPECT_TRUE(local.contains(boost::asio::ip::make_address("::1")));
  EXPECT_FALSE(local.contains(boost::asio::ip::make_address("203.0.113.9")));
}

// The client of a forwarded-for chain: the rightmost entry that is none of
// the named proxies, read across every field of the header in order.
TEST(RelayOptions, AChainNamesItsRightmostAddressPastTheProxies) {
  const auto proxies = TrustedProxies::parse("127.0.0.5, 192.0.2.0/24, fd00:1::/32");
  ASSERT_TRUE(proxies.has_value());
  struct Case {
    std::vector<std::string_view> fields;
    const char* client;  // nullptr: the chain names none
  };
  const std::vector<Case> cases = {
      {{"198.51.100.7"}, "198.51.100.7"},
      {{"198.51.100.7, 192.0.2.9"}, "198.51.100.7"},
      {{"198.51.100.7,192.0.2.9,127.0.0.5"}, "198.51.100.7"},
      {{"203.0.113.1, 198.51.100.7, 192.0.2.9"}, "198.51.100.7"},
      {{" 198.51.100.7 ,\t192.0.2.9\t"}, "198.51.100.7"},
      {{"198.51.100.7", "192.0.2.9, 127.0.0.5"}, "198.51.100.7"},
      {{"203.0.113.1", "198.51.100.7"}, "198.51.100.7"},
      {{"2001:db8::7, fd00:1::3"}, "2001:db8::7"},
      {{"no-address, 198.51.100.7, 192.0.2.9"}, "198.51.100.7"},
      {{"192.0.2.9, 127.0.0.5"}, nullptr},
      {{"::ffff:192.0.2.9"}, nullptr},
      {{"198.51.100.7, no-address, 192.0.2.9"}, nullptr},
      {{"198.51.100.7, , 192.0.2.9"}, nullptr},
      {{"198.51.100.7,"}, nullptr},
      {{"198.51.100.7:443"}, nullptr},
      {{""}, nullptr},
      {{}, nullptr},
  };
  for (const Case& c : cases) {
    const auto client = proxies->client_in(c.fields);
    const std::string shown = ::testing::PrintToString(c.fields);
    if (c.client == nullptr) {
      // `client` is dereferenced only if the expectation fails, which is when it holds an address.
      EXPECT_FALSE(client.has_value()) << shown << " named " << client->to_string();
    } else {
      // An assertion that ends the test, because the next line dereferences `client`.
      ASSERT_TRUE(client.has_value()) << shown;
      EXPECT_EQ(*client, boost::asio::ip::make_address(c.client)) << shown;
    }
  }
}

TEST(RelayOptions, DurationsAndSizes) {
  EXPECT_EQ(parse_duration("90"), std::chrono::seconds(90));
  EXPECT_EQ(parse_duration("90s"), std::chrono::seconds(90));
  EXPECT_EQ(parse_duration("2m"), std::chrono::minutes(2));
  EXPECT_EQ(parse_duration("15ms"), std::chrono::milliseconds(15));
  // A unit without a number is refused, as is a unit that is not known.
  EXPECT_FALSE(parse_duration("ms"));
  EXPECT_FALSE(parse_duration("5w"));
  EXPECT_EQ(parse_size("1024"), 1024u);
  EXPECT_EQ(parse_size("2KiB"), 2048u);
  EXPECT_EQ(parse_size("1GiB"), 1ull << 30);
  EXPECT_FALSE(parse_size("MiB"));
  // About 10^20, beyond the 1.8 * 10^19 that 64 bits can hold: the size is refused rather than
  // wrapped to a smaller one.
  EXPECT_FALSE(parse_size("99999999999999999999"));
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::relay
