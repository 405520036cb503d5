// Closes that an independent host reads: the Node host of tests/peers
// (npm's ws), registered with the relay, learns why its tunnel ended every
// time, over TCP and over TLS: 1009 for a frame past the relay's bound,
// 1003 for a text message. A relay that closed its socket with the host's
// bytes unread would have the kernel reset the connection, and the host
// would see 1006, as if no close had been sent.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "relay/limits.hpp"
#include "relay/tests/relay_fixture.hpp"
#include "tests/support/relay_peer.hpp"

namespace quillet::test_support {
namespace {
namespace QUILLET_SOURCE_ID {

// The relay twice, over TCP and over TLS, and the host's runs against each.
class FaultClose : public RelayTest {
 protected:
  void SetUp() override {
    auto certificates = make_test_certificates(dir_.path());
    ASSERT_TRUE(certificates) << certificates.error();
    certificates_ = *certificates;
    start_relay();
    const std::filesystem::path tls_dir = dir_.path() / "tls";
    std::filesystem::create_directories(tls_dir);
    auto tls_relay = RelayProcess::start(
        QUILLET_RELAY_BINARY,
        {"--tls-cert", certificates_.server_cert.string(), "--tls-key", certificates_.server_key.string()}, tls_dir);
    ASSERT_TRUE(tls_relay) << tls_relay.error();
    tls_relay_.emplace(std::move(*tls_relay));
  }
  void TearDown() override {
    if (tls_relay_) {
      auto stopped = tls_relay_->stop();
      ASSERT_TRUE(stopped) << stopped.error();
      EXPECT_EQ(*stopped, 0) << tls_relay_->log();
    }
    RelayTest::TearDown();
  }

  // Twenty runs of the host over each, each of which sends `send` and must
  // read `code` in the relay's close frame.
  void expect_every_run_reads(const std::string& send, int code) {
    constexpr int kRuns = 20;
    const std::pair<const char*, std::string> relays[] = {
        {"over TCP", relay_->relay_address() + "/__tunnel"},
        {"over TLS", "wss://" + tls_relay_->listen() + "/__tunnel"},
    };
    for (const auto& [what, url] : relays) {
      SCOPED_TRACE(what);
      const bool tls = url.starts_with("wss:");
      int read = 0;
      for (int run = 0; run < kRuns; ++run) {
        const auto ran = run_host_peer(url, send, tls ? std::optional(certificates_.ca_cert) : std::nullopt);
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_TRUE(ran->registered) << "run " << run;
        EXPECT_EQ(ran->close_code, code) << "run " << run;
        if (ran->close_code == code) ++read;
      }
      EXPECT_EQ(read, kRuns);
    }
  }

  TestCertificates certificates_;
  std::optional<RelayProcess> tls_relay_;
};

TEST_F(FaultClose, AHostReadsThe1009OfAFramePastTheBoundEveryTime) {
  expect_every_run_reads("frame:" + std::to_string(relay::Limits{}.max_frame_bytes + 1), 1009);
}

TEST_F(FaultClose, AHostReadsThe1003OfATextMessageEveryTime) { expect_every_run_reads("text", 1003); }

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::test_support
