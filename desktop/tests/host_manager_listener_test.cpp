// The host manager and its LAN listener over real sockets on 127.0.0.1: a
// start that cannot bind says so and leaves nothing running, and a stop
// ends the connections of its run at once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/file_descriptor.hpp"
#include "core/log.hpp"
#include "desktop/host_manager.hpp"
#include "desktop/texts.hpp"
#include "tests/support/desktop_host.hpp"
#include "tests/support/free_port.hpp"

namespace quillet::desktop {
namespace {

using namespace std::chrono_literals;
using test_support::AdvertiserGate;
using test_support::DesktopHost;
using test_support::eventually;
using Clock = std::chrono::steady_clock;

std::string port_in_use(std::uint16_t port) {
  return std::string(kPortInUseStart) + std::to_string(port) + std::string(kPortInUseEnd);
}

// The notices the manager hands its notifier.
class Notices {
 public:
  HostManager::Notifier notifier() {
    return [this](std::string title, std::string body) {
      std::lock_guard lock(mutex_);
      seen_.push_back(title + ": " + body);
    };
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

TEST(HostManagerListenerTest, APortHeldByAnotherProgramFailsTheStartAndAdvertisesNothing) {
  AdvertiserGate gate;
  DesktopHost host(nullptr, gate.advertiser());
  core::FileDescriptor holder = test_support::listen_on_loopback(host.port());
  ASSERT_TRUE(holder);
  auto config = host.settings({host.share("Docs")});
  config.mdns_enabled = true;
  host.save(config);

  const auto refused = host.manager().start_host();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), port_in_use(host.port()));
  EXPECT_FALSE(host.manager().status().running);
  EXPECT_FALSE(host.running_generation().has_value());
  EXPECT_TRUE(gate.calls().empty()) << "a host that cannot listen was advertised";

  // Nothing of the refused run binds the port once it is free again.
  host.manager().wait_for_background_work();
  holder.reset();
  EXPECT_TRUE(host.refusing());
  EXPECT_FALSE(host.manager().status().running);
  // And a start now succeeds.
  ASSERT_TRUE(host.manager().start_host().has_value());
  EXPECT_TRUE(host.serving());
}

// A settings change restarts the host on its own thread; when the new port
// is taken the host stays stopped and the owner is told in the same words.
TEST(HostManagerListenerTest, ARestartThatCannotBindLeavesTheHostStoppedAndTellsTheOwner) {
  auto log = std::make_shared<core::log::MemorySink>();
  const auto logging = core::log::add_sink(log);
  Notices notices;
  DesktopHost host;
  host.manager().set_notifier(notices.notifier());
  host.save(host.settings({host.share("Docs")}));
  ASSERT_TRUE(host.manager().start_host().has_value());
  ASSERT_TRUE(host.serving());

  const core::FileDescriptor holder = test_support::listen_on_loopback(0);
  ASSERT_TRUE(holder);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ASSERT_EQ(::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
  const std::uint16_t taken = ntohs(bound.sin_port);
  const auto changed = host.manager().change_settings(LegacyFolder::Leave, [&](core::Config& config) {
    config.port = taken;
    return std::expected<void, std::string>();
  });
  ASSERT_TRUE(changed.has_value()) << changed.error();

  ASSERT_TRUE(eventually([&] { return !notices.seen().empty(); }, 15s));
  EXPECT_THAT(notices.seen(), ::testing::ElementsAre("Zephlet: " + port_in_use(taken)));
  host.manager().wait_for_background_work();
  EXPECT_FALSE(host.manager().status().running);
  EXPECT_TRUE(host.refusing());
  bool logged = false;
  for (const auto& event : log->events()) {
    logged = logged || (event.level == core::log::Level::Error &&
                        event.message == std::string(kRestartFailedLog) + port_in_use(taken));
  }
  EXPECT_TRUE(logged);
}

// A client that asks for a large file and reads only a little of it, so
// that the answer is still being written when the host stops.
class StalledDownload {
 public:
  StalledDownload(std::uint16_t port, const std::string& target, const std::string& token) {
    socket_ = core::FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
    const std::string head = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    started_ = ::send(socket_.get(), head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
  }

  // True once `bytes` of the answer have arrived.
  bool received(std::size_t bytes) {
    while (started_ && total_ < bytes) {
      if (read_some(10'000) <= 0) return false;
    }
    return total_ >= bytes;
  }
  // Reads until the server closes the connection or `limit` has passed;
  // answers whether it closed, and the bytes that came meanwhile.
  std::pair<bool, std::size_t> until_closed(std::chrono::milliseconds limit) {
    const std::size_t before = total_;
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      const ssize_t got = read_some(static_cast<int>(std::max<std::int64_t>(left.count(), 1)));
      if (got <= 0 && closed_) return {true, total_ - before};
    }
    return {false, total_ - before};
  }

 private:
  ssize_t read_some(int timeout_ms) {
    pollfd ready{socket_.get(), POLLIN, 0};
    if (::poll(&ready, 1, timeout_ms) <= 0) return 0;
    char buffer[1 << 16];
    const ssize_t got = ::recv(socket_.get(), buffer, sizeof buffer, 0);
    if (got <= 0) {
      closed_ = true;
      return got;
    }
    total_ += static_cast<std::size_t>(got);
    return got;
  }

  core::FileDescriptor socket_;
  bool started_ = false;
  bool closed_ = false;
  std::size_t total_ = 0;
};

TEST(HostManagerListenerTest, AStopEndsADownloadInFlightAtOnce) {
  DesktopHost host;
  const auto docs = host.share("Docs");
  // Far more than loopback carries in the time allowed: sparse, so it costs
  // no disk.
  {
    std::ofstream(docs.path / "huge.bin").put('\0');
    std::filesystem::resize_file(docs.path / "huge.bin", std::uintmax_t{64} << 30);
  }
  host.save(host.settings({docs}));
  const auto started = host.manager().start_host();
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(host.serving());
  const std::string token = host.pair(docs.id, started->pin, "Phone");
  ASSERT_FALSE(token.empty());

  StalledDownload download(host.port(), "/api/v1/shares/" + docs.id + "/files/download?path=huge.bin", token);
  ASSERT_TRUE(download.received(1 << 20));
  host.manager().stop();
  const auto [closed, after_stop] = download.until_closed(1s);
  EXPECT_TRUE(closed) << after_stop << " bytes arrived in the second after the stop, and more were coming";
  // What lay in the socket buffers, no more.
  EXPECT_LT(after_stop, std::size_t{32} << 20);
}

}  // namespace
}  // namespace quillet::desktop
