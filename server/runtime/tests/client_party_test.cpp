// How a client's address is written and the party it counts as, at the
// relay and at the host alike.

#include "server/runtime/client_party.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <string>

namespace quillet::server::runtime {
namespace {
namespace QUILLET_SOURCE_ID {

struct PartyCase {
  std::string address;
  std::string client;  // address_text: what hosts are told by the relay
  std::string party;   // party_text: what the relay's shares and a host's relayed peers count
};

class Parties : public ::testing::TestWithParam<PartyCase> {};

TEST_P(Parties, AnIpv6LineIsOnePartyAndIpv4StaysWhole) {
  const auto address = boost::asio::ip::make_address(GetParam().address);
  EXPECT_EQ(address_text(address), GetParam().client);
  EXPECT_EQ(party_text(address), GetParam().party);
}

INSTANTIATE_TEST_SUITE_P(
    ClientParty, Parties,
    ::testing::Values(PartyCase{"192.0.2.7", "192.0.2.7", "192.0.2.7"},
                      PartyCase{"::ffff:192.0.2.7", "192.0.2.7", "192.0.2.7"},
                      PartyCase{"2001:db8:1:2::1", "2001:db8:1:2::1", "2001:db8:1:2::/64"},
                      PartyCase{"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2:ffff:ffff:ffff:ffff",
                                "2001:db8:1:2::/64"},
                      PartyCase{"2001:db8:1:3::1", "2001:db8:1:3::1", "2001:db8:1:3::/64"},
                      PartyCase{"fe80::1", "fe80::1", "fe80::/64"}));

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server::runtime
