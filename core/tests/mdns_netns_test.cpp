// Advertising and browsing through the real in-process responder, in one
// process. These tests send mDNS, so they run only inside a lo-only network
// namespace that tests/mdns/run-netns-tests makes; main() refuses otherwise.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <optional>

#include "core/log.hpp"
#include "core/mdns.hpp"
#include "tests/support/netns_guard.hpp"

namespace quillet::core {
namespace {
namespace QUILLET_SOURCE_ID {

using namespace std::chrono_literals;

// Long enough for an advertisement that starts just before to probe, announce
// and be resolved; the join client browses for the same time.
constexpr auto kBrowse = 2500ms;

// Sorting by name lets a test compare the whole list without depending on the order in which hosts
// answered. A failed browse marks the test as failed and yields an empty list, so a caller that
// expects no services still does not pass.
std::vector<BrowsedService> browse_sorted(std::chrono::milliseconds span = kBrowse) {
  auto found = mdns_browse(span);
  EXPECT_TRUE(found.has_value()) << found.error();
  if (!found) return {};
  std::sort(found->begin(), found->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return *found;
}

// Returns a copy, since callers pass the temporary list from browse_sorted() and a pointer into it
// would dangle once the statement ends.
std::optional<BrowsedService> find(const std::vector<BrowsedService>& list, std::string_view name) {
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.name == name; });
  if (it == list.end()) return std::nullopt;
  return *it;
}

// One host to advertise and the single entry a browse must then give. The flag any_remote shows up
// as the scope "remote" or "local" in the expected entry.
struct AdvertiseCase {
  std::string_view host_name;
  std::uint16_t port;
  bool any_remote;
  std::string_view full_name;
  BrowsedService expected;
};

// GoogleTest finds this by argument lookup and prints the host name in place of a dump of the
// struct's bytes.
void PrintTo(const AdvertiseCase& c, std::ostream* os) { *os << '"' << c.host_name << '"'; }

class AdvertiseBrowseTest : public ::testing::TestWithParam<AdvertiseCase> {};

TEST_P(AdvertiseBrowseTest, BrowseFindsTheAdvertisedHost) {
  const auto& c = GetParam();
  // The advertisement lives until the end of the test body, so the browse below runs while it is
  // up. The exact comparison with a one-entry list also needs the service of the case before to be
  // gone by then.
  auto advertisement = mdns_advertise(c.host_name, c.port, c.any_remote);
  ASSERT_TRUE(advertisement.has_value()) << advertisement.error();
  EXPECT_EQ(advertisement->full_name(), c.full_name);
  // Only lo is up here, so the host is reached over loopback.
  EXPECT_EQ(browse_sorted(), std::vector<BrowsedService>{c.expected});
}

// "Studio.2" shows the two names drifting apart: the full name keeps the dot and what follows,
// while the browsed name ends at the first dot and is "Studio". The other names hold no dot and
// come back whole, including blanks, punctuation and UTF-8 letters. Ports 1 and 65535 are the
// lowest and highest nonzero values of the type.
INSTANTIATE_TEST_SUITE_P(
    Hosts, AdvertiseBrowseTest,
    ::testing::Values(
        AdvertiseCase{"Office PC (2)",
                      7391,
                      true,
                      "Office PC (2)._quillet._tcp.local.",
                      {"Office PC (2)", "127.0.0.1", 7391, "remote"}},
        AdvertiseCase{
            "Studio.2", 8080, false, "Studio.2._quillet._tcp.local.", {"Studio", "127.0.0.1", 8080, "local"}},
        AdvertiseCase{
            "!!! ???", 1, false, "!!! ???._quillet._tcp.local.", {"!!! ???", "127.0.0.1", 1, "local"}},
        AdvertiseCase{"Caf\xc3\xa9 \xce\xa9",
                      65535,
                      true,
                      "Caf\xc3\xa9 \xce\xa9._quillet._tcp.local.",
                      {"Caf\xc3\xa9 \xce\xa9", "127.0.0.1", 65535, "remote"}}));

TEST(MdnsNetnsTest, SeveralAdvertisementsAndBrowsesRunAtOnce) {
  auto local = mdns_advertise("Den", 7001, false);
  auto remote = mdns_advertise("Attic", 7002, true);
  ASSERT_TRUE(local.has_value()) << local.error();
  ASSERT_TRUE(remote.has_value()) << remote.error();
  // In name order, as browse_sorted() returns it, so Attic comes first although it was advertised
  // second.
  const std::vector<BrowsedService> both = {{"Attic", "127.0.0.1", 7002, "remote"},
                                            {"Den", "127.0.0.1", 7001, "local"}};
  // The explicit launch policy gives this browse its own thread, so that it overlaps with the one
  // below. Under the default policy it could be put off until get(), and the two would run one
  // after the other.
  auto other = std::async(std::launch::async, [] { return browse_sorted(); });
  EXPECT_EQ(browse_sorted(), both);
  EXPECT_EQ(other.get(), both);
}

TEST(MdnsNetnsTest, TheServiceLastsUntilItsLastOwnerDropsIt) {
  std::optional<MdnsAdvertisement> kept;
  {
    auto advertisement = mdns_advertise("Kitchen", 7003, false);
    ASSERT_TRUE(advertisement.has_value()) << advertisement.error();
    // Ownership passes through two moves, from advertisement to moved to kept. Both sources are
    // destroyed at the end of the block, and neither may take the service down with it.
    MdnsAdvertisement moved = std::move(*advertisement);
    kept.emplace(std::move(moved));
  }  // the moved-from values are gone; the service must not be
  EXPECT_EQ(kept->full_name(), "Kitchen._quillet._tcp.local.");
  EXPECT_TRUE(find(browse_sorted(), "Kitchen").has_value());

  // Assigning over a live advertisement releases the old one.
  auto next = mdns_advertise("Pantry", 7004, false);
  ASSERT_TRUE(next.has_value()) << next.error();
  *kept = std::move(*next);
  // One browse answers both questions below, which saves a second wait of kBrowse.
  auto after_assign = browse_sorted();
  EXPECT_FALSE(find(after_assign, "Kitchen").has_value());
  EXPECT_TRUE(find(after_assign, "Pantry").has_value());

  // Destroys the last owner. The moved-from variable next is still alive here, so the empty list
  // also shows that it holds no service.
  kept.reset();
  EXPECT_EQ(browse_sorted(), std::vector<BrowsedService>{});
}

TEST(MdnsNetnsTest, BrowsingAnEmptyNetworkTakesTheWholeSpan) {
  // The steady clock is not moved by changes to the system time, so the difference is real elapsed
  // time.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(browse_sorted(1500ms), std::vector<BrowsedService>{});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
}

// A socket on the mDNS port without address reuse, as a responder that
// refuses other stacks holds it: ours cannot start beside it.
class PortHolder {
 public:
  // socket() returns a negative value on failure, which the bind and the close below both check
  // for.
  PortHolder() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(5353);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // True only if the socket was made and the bind succeeded; the short circuit keeps a failed
    // descriptor away from bind().
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  // Closing the socket frees the port, which the responder needs again in the tests that follow.
  ~PortHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would own the same descriptor and close it a second time.
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

TEST(MdnsNetnsTest, ARefusedPortIsADaemonError) {
  // Has to exist before the first call below and stay alive through the browse, as both must meet
  // the occupied port.
  PortHolder holder;
  // Without the port in hand, the errors expected below would not come about, so the test ends
  // here.
  ASSERT_TRUE(holder.bound());
  const std::string expected = "mDNS daemon: No suitable network protocol available";
  auto advertisement = mdns_advertise("Office PC", 7391, false);
  ASSERT_FALSE(advertisement.has_value());
  EXPECT_EQ(advertisement.error(), expected);
  auto found = mdns_browse(500ms);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error(), expected);
}

// The name is an owning string because one row holds a NUL byte and others are built at run time.
struct RefusedCase {
  std::string host_name;
  std::string_view error;
};

// Prints only the length, as the names hold a NUL, nothing at all or 64 bytes.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.host_name.size() << " bytes"; }

class RefusedNameTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedNameTest, AdvertiseReportsTheResponderAnswer) {
  auto advertisement = mdns_advertise(GetParam().host_name, 7391, false);
  ASSERT_FALSE(advertisement.has_value());
  EXPECT_EQ(advertisement.error(), GetParam().error);
}

// The length 9 is given for "Office\0PC" (6 + 1 + 2) because a plain literal would end at the NUL
// and test "Office" instead. The start of each error tells which stage refused the name: the
// service info or the daemon.
INSTANTIATE_TEST_SUITE_P(
    Names, RefusedNameTest,
    ::testing::Values(RefusedCase{"", "mDNS service info: Invalid service name"},
                      RefusedCase{std::string("Office\0PC", 9), "mDNS service info: Invalid service name"},
                      // 64 bytes of instance name, 32 letters of label: the name is too long.
                      RefusedCase{[] {
                                    std::string s;
                                    // Each turn adds one letter of two UTF-8 bytes, so 32 turns
                                    // make 64 bytes, one more than the 63 a DNS label can hold.
                                    for (int i = 0; i < 32; ++i) s += "\xc3\xa9";
                                    return s;
                                  }(),
                                  "mDNS service info: Invalid service name"},
                      // A 64-letter label is refused when the responder starts.
                      RefusedCase{std::string(64, 'a'), "mDNS daemon: Invalid host name"}));

TEST(MdnsNetnsTest, TheResponderLogsThroughOurLogging) {
  auto sink = std::make_shared<log::MemorySink>();
  auto registration = log::add_sink(sink);
  // The directive names a prefix of the target checked below; without it, the info level would
  // drop the debug events looked for.
  log::set_filter(*log::Filter::parse("info,quillet_core::mdns=debug"));
  {
    auto advertisement = mdns_advertise("Logger", 7005, false);
    ASSERT_TRUE(advertisement.has_value()) << advertisement.error();
  }
  // The advertisement has ended by now, so the usual filter can return before the events are read.
  log::set_filter(log::Filter::from_env());
  auto events = sink->events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const log::Event& e) {
    return e.target == "quillet_core::mdns::avahi" && e.level == log::Level::Debug && !e.message.empty();
  }));
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::core

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Comes before RUN_ALL_TESTS(), so no test has sent anything when the run is refused. The exit
  // code 3 differs from the 1 that GoogleTest gives for failed tests.
  if (auto inside = quillet::test_support::check_private_netns(); !inside) {
    std::fprintf(stderr, "quillet_mdns_netns_tests: refusing to run: %s\n", inside.error().c_str());
    return 3;
  }
  return RUN_ALL_TESTS();
}
