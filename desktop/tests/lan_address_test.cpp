// The LAN address rule: loopback and the unspecified address give way to
// 127.0.0.1, as does a failed lookup.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "desktop/lan_address.hpp"

namespace quillet::desktop {
namespace {
namespace QUILLET_SOURCE_ID {

std::optional<in_addr> ipv4(const char* text) {
  in_addr address{};
  if (::inet_pton(AF_INET, text, &address) != 1) return std::nullopt;
  return address;
}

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

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::desktop
