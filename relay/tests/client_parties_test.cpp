// Who a public client is, as the relay's shares and the host's budgets count
// it. One IPv6 line is one party: a line is given a /64, so its 2^64
// addresses must not be 2^64 parties (in a network namespace of the test's
// own, where any address of 2001:db8::/32 is this machine's). And the
// address a reverse proxy passes in --client-ip-header counts only when the
// proxy is one the operator named: from anyone else it is the client's own
// say-so.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay/tests/raw_client.hpp"
#include "relay/tests/relay_fixture.hpp"
#include "tests/support/curl.hpp"
#include "tests/support/network_namespace.hpp"
#include "tests/support/relayed_host_process.hpp"

namespace quillet::test_support {
namespace {
namespace QUILLET_SOURCE_ID {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The relay's address in the namespace; the clients' lines are others of
// 2001:db8::/32.
constexpr const char* kRelayAddress = "2001:db8:1:1::1";
// Addresses of one line: 2001:db8:1:2::1, ::2, …
std::string on_line(int line, int host) { return "2001:db8:1:" + std::to_string(line) + "::" + std::to_string(host); }

class OneLine : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = make_ipv6_lines_namespace();
    if (!made) GTEST_SKIP() << "no network namespace of our own: " << made.error();
    ns_.emplace(std::move(*made));
  }
  void TearDown() override {
    host_.reset();
    if (!relay_) return;
    auto code = relay_->stop();
    ASSERT_TRUE(code.has_value()) << code.error();
    EXPECT_EQ(*code, 0) << relay_->log();
  }

  void start_relay(std::vector<std::string> flags) {
    flags.insert(flags.begin(), {"--listen", std::string("[") + kRelayAddress + "]:0"});
    std::string error;
    ns_->run([&] {
      auto started = RelayProcess::start(QUILLET_RELAY_BINARY, flags, dir_.path());
      if (started) relay_.emplace(std::move(*started));
      error = started ? "" : started.error();
    });
    ASSERT_TRUE(relay_.has_value()) << error;
  }
  // curl from `source` in the namespace.
  CurlAnswer from(const std::string& source, std::vector<std::string> args) {
    args.insert(args.begin(), {"--interface", source});
    std::expected<CurlAnswer, std::string> answer = std::unexpected(std::string());
    ns_->run([&] { answer = curl(args); });
    EXPECT_TRUE(answer.has_value()) << answer.error();
    return answer.value_or(CurlAnswer{});
  }
  // A TCP connection from `source` to the relay, opened in the namespace.
  core::FileDescriptor connect_from_line(const std::string& source) {
    core::FileDescriptor fd;
    ns_->run([&] {
      fd = core::FileDescriptor(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in6 from{};
      from.sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, source.c_str(), &from.sin6_addr);
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(relay_->port());
      ::inet_pton(AF_INET6, kRelayAddress, &to.sin6_addr);
      if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
          ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ADD_FAILURE() << "cannot connect from " << source;
      }
    });
    return fd;
  }

  TempDir dir_;
  std::optional<NetworkNamespace> ns_;
  std::optional<RelayProcess> relay_;
  std::optional<RelayedHostProcess> host_;
};

TEST_F(OneLine, ItsAddressesShareOnePartysPairingSessionsAndConnections) {
  start_relay({"--max-pairings", "12", "--max-pairings-per-address", "3", "--max-connections-per-address", "4"});
  const auto start_pairing = [&](const std::string& source) {
    return from(source, {"-X", "POST", relay_->url("/api/tv/pair")}).status;
  };
  // Eight addresses of one line, two starts each: the line holds its share.
  std::vector<int> statuses;
  for (int host = 1; host <= 8; ++host) {
    for (int n = 0; n < 2; ++n) statuses.push_back(start_pairing(on_line(2, host)));
  }
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 3);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), 13);
  // A television on another line starts its session.
  EXPECT_EQ(start_pairing(on_line(3, 1)), 200);

  // Connections: four of the line's addresses hold its share, a fifth is
  // closed, and another line still connects.
  std::vector<core::FileDescriptor> held;
  for (int host = 11; host <= 14; ++host) held.push_back(connect_from_line(on_line(2, host)));
  auto past_share = connect_from_line(on_line(2, 15));
  EXPECT_EQ(read_some(past_share.get(), std::chrono::seconds(5)), "closed");
  auto elsewhere = connect_from_line(on_line(4, 1));
  ASSERT_TRUE(send_all(elsewhere.get(), "GET /nothing-here HTTP/1.1\r\nHost: relay\r\n\r\n"));
  EXPECT_THAT(read_some(elsewhere.get(), std::chrono::seconds(5)), StartsWith("HTTP/1.1 404"));
}

// The host is told each client's whole address, and counts a line as one
// peer: a stranger that moves through its line's addresses spends one
// budget of wrong PINs, and a device on another line still pairs.
TEST_F(OneLine, AHostCountsAStrangersWholeLineAsOnePeer) {
  start_relay({});
  const auto remote = dir_.path() / "remote";
  std::filesystem::create_directories(remote);
  RelayedHostOptions options{relay_->relay_address(), {{"Remote", remote}}, {}, std::nullopt};
  std::string error;
  ns_->run([&] {
    auto started = RelayedHostProcess::start(QUILLET_COMMAND_FIXTURE, options, dir_.path());
    if (started) host_.emplace(std::move(*started));
    error = started ? "" : started.error();
  });
  ASSERT_TRUE(host_.has_value()) << error;
  const std::string share = host_->public_url() + "/api/v1/shares/" + host_->share_id("Remote");

  const auto confirm = [&](const std::string& source, const std::string& pin) {
    const auto opened = from(source, {"-X", "POST", share + "/pair/start"});
    EXPECT_EQ(opened.status, 200) << opened.body;
    const auto pairing = nlohmann::json::parse(opened.body, nullptr, false).value("pairingId", "");
    const nlohmann::json body{{"pairingId", pairing}, {"pin", pin}, {"clientName", "Device"}};
    const auto answer = from(source, {"-X", "POST", "-H", "content-type: application/json", "--data-binary",
                                      body.dump(), share + "/pair/confirm"});
    return std::to_string(answer.status) + " " + answer.body;
  };
  const std::string wrong = host_->pin() == "000000" ? "000001" : "000000";
  for (int host = 1; host <= 5; ++host) EXPECT_THAT(confirm(on_line(2, host), wrong), StartsWith("401 "));
  EXPECT_THAT(confirm(on_line(2, 6), host_->pin()), StartsWith("429 "));
  EXPECT_THAT(confirm(on_line(3, 1), host_->pin()), StartsWith("200 "));
}

// A host that echoes the client address the relay names in each request.
class AddressEcho {
 public:
  explicit AddressEcho(TunnelClient& tunnel)
      : thread_([this, &tunnel] {
          while (!stop_) {
            auto frame = next_frame(tunnel, std::chrono::milliseconds(100));
            if (!frame || frame->kind != FrameKind::RequestHead) continue;
            const auto head = nlohmann::json::parse(frame->payload, nullptr, false);
            std::string client;
            for (const auto& header : head.value("headers", nlohmann::json::array())) {
              if (header.at(0) == "x-quillet-client-address") client = header.at(1).get<std::string>();
            }
            const std::uint32_t id = frame->request_id;
            tunnel.send(frame_bytes(FrameKind::ResponseHead, id,
                                    response_head_payload(200, {{"content-length", std::to_string(client.size())}})));
            tunnel.send(frame_bytes(FrameKind::ResponseBody, id, client));
            tunnel.send(frame_bytes(FrameKind::ResponseEnd, id));
          }
        }) {}
  ~AddressEcho() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ForwardedFor : public RelayTest {};

// 127.0.0.5 is the proxy the operator names; 127.0.0.2 reaches the relay
// directly, as anyone may when the relay's port is open.
TEST_F(ForwardedFor, TheHeaderCountsOnlyFromTheProxiesTheOperatorNamed) {
  start_relay({"--client-ip-header", "X-Forwarded-For", "--client-ip-proxies", "127.0.0.5, 192.0.2.0/24",
               "--max-pairings-per-address", "3", "--max-connections-per-address", "4"});
  const auto start_pairing = [&](const std::string& source, const std::string& forwarded) {
    return curl({"--interface", source, "-H", "X-Forwarded-For: " + forwarded, "-X", "POST",
                 relay_->url("/api/tv/pair")})
        .value_or(CurlAnswer{})
        .status;
  };
  // A direct peer that names a new address every time holds its own share.
  std::vector<int> direct;
  for (int n = 1; n <= 5; ++n) direct.push_back(start_pairing("127.0.0.2", "198.51.100." + std::to_string(n)));
  EXPECT_EQ(direct, (std::vector<int>{200, 200, 200, 429, 429}));
  // Through the proxy each client it names counts on its own.
  for (int n = 1; n <= 5; ++n) EXPECT_EQ(start_pairing("127.0.0.5", "203.0.113." + std::to_string(n)), 200);

  // Hosts are told the address that counts.
  auto host = tunnel();
  ASSERT_TRUE(host);
  ASSERT_TRUE(register_host(*host, "desk").has_value());
  AddressEcho echo(*host);
  const auto client_seen = [&](const std::string& source) {
    auto answer = curl({"--interface", source, "-H", "X-Forwarded-For: 198.51.100.77", relay_->url("/h/desk/who")});
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(CurlAnswer{}).body;
  };
  EXPECT_EQ(client_seen("127.0.0.2"), "127.0.0.2");
  EXPECT_EQ(client_seen("127.0.0.5"), "198.51.100.77");

  // A direct peer's connections keep to its share; the proxy's carry
  // everyone behind it and are not held to one.
  std::vector<core::FileDescriptor> held;
  for (int n = 0; n < 4; ++n) held.push_back(connect_from("127.0.0.2", relay_->port()));
  auto past_share = connect_from("127.0.0.2", relay_->port());
  EXPECT_EQ(read_some(past_share.get(), std::chrono::seconds(5)), "closed");
  for (int n = 0; n < 6; ++n) held.push_back(connect_from("127.0.0.5", relay_->port()));
  ASSERT_TRUE(send_all(held.back().get(), "GET /nothing-here HTTP/1.1\r\nHost: relay\r\n\r\n"));
  EXPECT_THAT(read_some(held.back().get(), std::chrono::seconds(5)), StartsWith("HTTP/1.1 404"));
}

// A chain of proxies ("client, proxy1, proxy2", or a field of each) is read
// from the right past every proxy the operator named: the client is the
// first address that is none of them, whatever the client wrote to its left.
// A chain of proxies only, or an entry that is no address where the client
// should stand, counts the connection's peer.
TEST_F(ForwardedFor, TheClientIsTheRightmostAddressThatIsNoNamedProxy) {
  start_relay({"--client-ip-header", "X-Forwarded-For", "--client-ip-proxies", "127.0.0.5, 192.0.2.0/24, fd00:1::/32"});
  auto host = tunnel();
  ASSERT_TRUE(host);
  ASSERT_TRUE(register_host(*host, "desk").has_value());
  AddressEcho echo(*host);
  struct Case {
    std::vector<std::string> fields;  // one X-Forwarded-For field each
    std::string told;                 // the client address the host is told
  };
  const std::vector<Case> cases = {
      {{"198.51.100.7"}, "198.51.100.7"},
      {{"198.51.100.7, 192.0.2.9"}, "198.51.100.7"},
      {{"203.0.113.1, 198.51.100.7, 192.0.2.9, 127.0.0.5"}, "198.51.100.7"},
      {{"198.51.100.7,\t192.0.2.9"}, "198.51.100.7"},
      {{"198.51.100.7", "192.0.2.9"}, "198.51.100.7"},
      {{"2001:db8::7, fd00:1::3"}, "2001:db8::7"},
      {{"::ffff:198.51.100.7, ::ffff:192.0.2.9"}, "198.51.100.7"},
      {{"no-address, 198.51.100.7, 192.0.2.9"}, "198.51.100.7"},
      {{"192.0.2.9, 127.0.0.5"}, "127.0.0.5"},
      {{"198.51.100.7, no-address, 192.0.2.9"}, "127.0.0.5"},
      {{"198.51.100.7, , 192.0.2.9"}, "127.0.0.5"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--interface", "127.0.0.5"};
    for (const std::string& field : c.fields) args.insert(args.end(), {"-H", "X-Forwarded-For: " + field});
    args.push_back(relay_->url("/h/desk/who"));
    auto answer = curl(args);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->body, c.told) << ::testing::PrintToString(c.fields);
  }
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::test_support
