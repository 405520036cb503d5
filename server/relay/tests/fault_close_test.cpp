// Closes that an independent relay reads: relay_host (tests/tools), the
// host over its real tunnel, is sent one frame one byte past its bound of
// 16 MiB by the Node relay of tests/peers (npm's ws, its "filler" command),
// and the relay reads the host's 1009 every time, over TCP and over TLS. A
// host that closed its socket with the frame's bytes unread would have the
// kernel reset the connection, and the relay would see 1006, as if no close
// had been sent.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "server/relay/limits.hpp"
#include "tests/support/relay_peer.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/serve_fixture_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::server::relay {
namespace {
namespace QUILLET_SOURCE_ID {

using test_support::RelayPeer;
using test_support::ScopedEnv;
using test_support::ServeFixtureProcess;

TEST(HostFaultClose, TheRelayReadsThe1009OfAFramePastTheHostsBoundEveryTime) {
  test_support::TempDir dir;
  auto certificates = test_support::make_test_certificates(dir.path());
  ASSERT_TRUE(certificates) << certificates.error();
  std::filesystem::create_directories(dir.path() / "docs");
  test_support::FixtureOptions options;
  options.shares = {{"Docs", dir.path() / "docs", "remote", false, std::nullopt, std::nullopt}};
  constexpr int kRuns = 20;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "over TLS" : "over TCP");
    auto peer = RelayPeer::start(tls ? std::optional(*certificates) : std::nullopt, dir.path() / "peer.log");
    ASSERT_TRUE(peer) << peer.error();
    const ScopedEnv relay_url("QUILLET_RELAY_URL", peer->ws_url());
    const ScopedEnv trust("SSL_CERT_FILE",
                          tls ? std::optional(certificates->ca_cert.string()) : std::optional<std::string>());
    int read = 0;
    for (int run = 0; run < kRuns; ++run) {
      auto host = ServeFixtureProcess::start(QUILLET_RELAY_HOST, options, dir.path());
      ASSERT_TRUE(host) << host.error();
      // One message, one frame: the tunnel frame's header and its payload.
      ASSERT_TRUE(peer->command({{"cmd", "filler"}, {"kind", 0x10}, {"id", 1}, {"size", kFrameLimit + 1 - 5}}));
      const auto closed = peer->wait_for("close");
      ASSERT_TRUE(closed) << "run " << run;
      EXPECT_EQ(closed->value("code", 0), 1009) << "run " << run << "\n" << host->log();
      if (closed->value("code", 0) == 1009) ++read;
      (void)host->stop();
    }
    EXPECT_EQ(read, kRuns);
  }
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server::relay
