#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/relay_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tunnel_client.hpp"
#include "tests/support/tunnel_frames.hpp"

// The relay as a process, started by each test with the flags it needs
// and stopped at the end, where it must exit 0 within the time limit.
namespace quillet::test_support {

class RelayTest : public ::testing::Test {
 protected:
  void start_relay(const std::vector<std::string>& flags = {}, const std::vector<std::string>& environment = {}) {
    auto started = RelayProcess::start(QUILLET_RELAY_BINARY, flags, dir_.path(), environment);
    ASSERT_TRUE(started.has_value()) << started.error();
    relay_.emplace(std::move(*started));
  }
  void TearDown() override {
    if (!relay_) return;
    auto code = relay_->stop();
    ASSERT_TRUE(code.has_value()) << code.error();
    EXPECT_EQ(*code, 0) << relay_->log();
  }
  // A tunnel at `target` on the relay.
  std::unique_ptr<TunnelClient> tunnel(const std::string& target = "/__tunnel",
                                       std::optional<std::size_t> read_limit = std::nullopt) {
    auto client = TunnelClient::connect(relay_->port(), target, read_limit);
    EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().text);
    return client ? std::move(*client) : nullptr;
  }

  // How many times the relay has logged `text` so far.
  std::size_t times_logged(std::string_view text) const {
    const std::string log = relay_->log();
    std::size_t count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }

  TempDir dir_;
  std::optional<RelayProcess> relay_;
};

}  // namespace quillet::test_support
