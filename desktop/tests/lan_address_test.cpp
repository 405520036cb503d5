// The LAN address: the rule for what the route gives, the choice among the
// interfaces when there is no route, and detection itself inside network
// namespaces of the test's own (one with addresses and no default route,
// one with a route, one with no address at all). Namespaces need
// CAP_SYS_ADMIN; without it those cases are skipped.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop/lan_address.hpp"
#include "tests/support/network_namespace.hpp"

namespace quillet::desktop {
namespace {
namespace QUILLET_SOURCE_ID {

using test_support::NetworkNamespace;

std::optional<in_addr> ipv4(const char* text) {
  in_addr address{};
  if (::inet_pton(AF_INET, text, &address) != 1) return std::nullopt;
  return address;
}

std::string text_of(std::optional<in_addr> address) { return address ? lan_ip_text(address) : "none"; }

TEST(LanAddressTest, LoopbackAndUnspecifiedBecome127001) {
  EXPECT_EQ(lan_ip_text(std::nullopt), "127.0.0.1");
  EXPECT_EQ(lan_ip_text(ipv4("0.0.0.0")), "127.0.0.1");
  EXPECT_EQ(lan_ip_text(ipv4("127.0.0.1")), "127.0.0.1");
  EXPECT_EQ(lan_ip_text(ipv4("127.255.3.4")), "127.0.0.1");
  EXPECT_EQ(lan_ip_text(ipv4("128.0.0.1")), "128.0.0.1");
  EXPECT_EQ(lan_ip_text(ipv4("192.168.1.20")), "192.168.1.20");
  EXPECT_EQ(lan_ip_text(ipv4("10.0.0.5")), "10.0.0.5");
}

TEST(LanAddressTest, DetectionAnswersAnIpv4AddressOfThisMachine) {
  const std::string address = detect_lan_ip();
  EXPECT_TRUE(ipv4(address.c_str()).has_value()) << address;
  EXPECT_NE(address, "0.0.0.0");
}

constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

InterfaceAddress on(const char* interface, const char* address, unsigned flags = kUp) {
  return InterfaceAddress{interface, flags, *ipv4(address)};
}

// Which interface address a phone on the same network reaches us at.
TEST(LanAddressTest, AWiredOrWirelessPrivateAddressComesBeforeVirtualOnes) {
  struct Case {
    const char* what;
    std::vector<InterfaceAddress> addresses;
    const char* chosen;
  };
  const Case cases[] = {
      {"nothing but loopback", {on("lo", "127.0.0.1", kUp | IFF_LOOPBACK)}, "none"},
      {"no interface at all", {}, "none"},
      {"a wired LAN after docker's bridge", {on("docker0", "172.17.0.1"), on("enp3s0", "10.85.0.1")}, "10.85.0.1"},
      {"Wi-Fi after libvirt's and a container's",
       {on("virbr0", "192.168.122.1"), on("veth1a2b", "172.18.0.5"), on("wlp2s0", "192.168.1.20")},
       "192.168.1.20"},
      {"a compose network's bridge and a VPN", {on("br-5f2a9c", "172.20.0.1"), on("tun0", "10.8.0.2"), on("eth0", "192.168.0.7")},
       "192.168.0.7"},
      {"an interface that is down", {on("eth0", "192.168.0.7", IFF_RUNNING), on("wlan0", "10.1.0.3")}, "10.1.0.3"},
      {"a private address before a public one", {on("eth0", "198.51.100.4"), on("eth1", "192.168.5.2")}, "192.168.5.2"},
      {"a public address on a wired interface before a bridge's", {on("docker0", "172.17.0.1"), on("eth0", "198.51.100.4")},
       "198.51.100.4"},
      {"link-local last among equals", {on("eth0", "169.254.10.20"), on("eth1", "198.51.100.4")}, "198.51.100.4"},
      {"one with a carrier before one without", {on("eth0", "192.168.0.7", IFF_UP), on("wlan0", "10.1.0.3")}, "10.1.0.3"},
      {"the system's order among equals", {on("eth0", "192.168.0.7"), on("wlan0", "10.1.0.3")}, "192.168.0.7"},
      {"only a virtual bridge", {on("lo", "127.0.0.1", kUp | IFF_LOOPBACK), on("docker0", "172.17.0.1")}, "172.17.0.1"},
      {"an unspecified address skipped", {on("eth0", "0.0.0.0"), on("eth1", "10.2.0.1")}, "10.2.0.1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(best_interface_address(c.addresses)), c.chosen) << c.what;
  }
}

// A namespace with a veth pair whose two ends are named as a wired
// interface and docker's bridge would be, each with an address, and no
// default route: the LAN on a network without a gateway.
std::expected<NetworkNamespace, std::string> lan_without_gateway() {
  return NetworkNamespace::make({{"link", "add", "docker0", "type", "veth", "peer", "name", "enp3s0"},
                                 {"addr", "add", "172.17.0.1/16", "dev", "docker0"},
                                 {"addr", "add", "10.85.0.1/24", "dev", "enp3s0"},
                                 {"link", "set", "docker0", "up"},
                                 {"link", "set", "enp3s0", "up"}});
}

std::string detected_in(const NetworkNamespace& ns) {
  std::string address;
  ns.run([&] { address = detect_lan_ip(); });
  return address;
}

TEST(LanAddressTest, WithoutADefaultRouteTheWiredInterfacesAddressIsTaken) {
  auto ns = lan_without_gateway();
  if (!ns) GTEST_SKIP() << "no network namespace of our own: " << ns.error();
  EXPECT_EQ(detected_in(*ns), "10.85.0.1");
  std::vector<std::string> listed;
  ns->run([&] {
    for (const InterfaceAddress& address : interface_addresses()) listed.push_back(address.interface);
  });
  EXPECT_THAT(listed, ::testing::UnorderedElementsAre("lo", "docker0", "enp3s0"));
}

TEST(LanAddressTest, WithADefaultRouteTheRoutedAddressIsTaken) {
  auto ns = NetworkNamespace::make({{"link", "add", "wlan0", "type", "veth", "peer", "name", "eth1"},
                                    {"addr", "add", "10.1.0.3/24", "dev", "wlan0"},
                                    {"addr", "add", "192.168.7.2/24", "dev", "eth1"},
                                    {"link", "set", "wlan0", "up"},
                                    {"link", "set", "eth1", "up"},
                                    {"route", "add", "default", "via", "192.168.7.1", "dev", "eth1"}});
  if (!ns) GTEST_SKIP() << "no network namespace of our own: " << ns.error();
  EXPECT_EQ(detected_in(*ns), "192.168.7.2");
}

TEST(LanAddressTest, WithNoAddressAtAllItIs127001) {
  auto ns = NetworkNamespace::make({});
  if (!ns) GTEST_SKIP() << "no network namespace of our own: " << ns.error();
  EXPECT_EQ(detected_in(*ns), "127.0.0.1");
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::desktop
