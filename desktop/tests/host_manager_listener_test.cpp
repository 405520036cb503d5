// The host manager and its LAN listener over real sockets on 127.0.0.1: a
// start that cannot bind says so and leaves nothing running, and a stop
// ends the connections of its run at once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/file_descriptor.hpp"
#include "core/log.hpp"
#include "desktop/host_manager.hpp"
#include "desktop/texts.hpp"
#include "server/handlers/limits.hpp"
#include "tests/support/blocking_pool_hold.hpp"
#include "tests/support/desktop_host.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::desktop {
namespace {
namespace QUILLET_SOURCE_ID {

using namespace std::chrono_literals;
using test_support::AdvertiserGate;
using test_support::DesktopHost;
using test_support::eventually;
using Clock = std::chrono::steady_clock;

// The port as /proc/net/tcp writes it: four upper-case hexadecimal digits.
std::string hex_port(std::uint16_t port) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", port);
  return text;
}

// This process's descriptors on files inside `folder`: an upload under way
// holds one (on a file that has no name yet).
std::size_t open_files_in(const std::filesystem::path& folder) {
  std::size_t count = 0;
  std::error_code ignored;
  const std::string inside = std::filesystem::canonical(folder).string() + "/";
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ignored)) {
    if (std::filesystem::read_symlink(fd.path(), ignored).string().starts_with(inside)) ++count;
  }
  return count;
}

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
    socket_ = test_support::connect_to_loopback(port);
    if (!socket_) return;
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
  // Reads until the server closes the connection, more than `most` bytes
  // have come, or kWaitLimit has passed; answers whether it closed, and the
  // bytes that came meanwhile.
  std::pair<bool, std::size_t> until_closed(std::size_t most) {
    const std::size_t before = total_;
    const auto end = Clock::now() + test_support::kWaitLimit;
    while (Clock::now() < end && total_ - before <= most) {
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

// Starts `host` serving `docs` alone and pairs a phone with it: the
// phone's token, or "" after a failure, which is reported.
std::string serve_and_pair(DesktopHost& host, const core::ShareConfig& docs) {
  host.save(host.settings({docs}));
  const auto started = host.manager().start_host();
  if (!started) {
    ADD_FAILURE() << started.error();
    return "";
  }
  if (!host.serving()) {
    ADD_FAILURE() << "the host does not serve";
    return "";
  }
  return host.pair(docs.id, started->pin, "Phone");
}

TEST(HostManagerListenerTest, AStopEndsADownloadInFlightAtOnce) {
  DesktopHost host;
  const auto docs = host.share("Docs");
  // Far more than the socket buffers hold: sparse, so it costs no disk.
  {
    std::ofstream(docs.path / "huge.bin").put('\0');
    std::filesystem::resize_file(docs.path / "huge.bin", std::uintmax_t{64} << 30);
  }
  const std::string token = serve_and_pair(host, docs);
  ASSERT_FALSE(token.empty());

  StalledDownload download(host.port(), "/api/v1/shares/" + docs.id + "/files/download?path=huge.bin", token);
  ASSERT_TRUE(download.received(1 << 20));
  host.manager().stop();
  // What lay in the socket buffers, no more: a host that went on sending
  // would send the file's gigabytes.
  constexpr std::size_t kBuffered = std::size_t{32} << 20;
  const auto [closed, after_stop] = download.until_closed(kBuffered);
  EXPECT_TRUE(closed) << after_stop << " bytes arrived after the stop, and more were coming";
  EXPECT_LE(after_stop, kBuffered);
}

// The bytes the host has not yet read of the connection whose far end is
// at 127.0.0.1:`client_port` (the rx_queue of /proc/self/net/tcp).
std::optional<std::size_t> unread_by_host(std::uint16_t host_port, std::uint16_t client_port) {
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  char local[64];
  char remote[64];
  unsigned long tx = 0;
  unsigned long rx = 0;
  const std::string host_end = ":" + hex_port(host_port);
  const std::string client_end = ":" + hex_port(client_port);
  while (std::getline(table, line)) {
    if (std::sscanf(line.c_str(), "%*d: %63s %63s %*x %lx:%lx", local, remote, &tx, &rx) != 4) continue;
    if (std::string_view(local).ends_with(host_end) && std::string_view(remote).ends_with(client_end)) return rx;
  }
  return std::nullopt;
}

// A stop while an upload's file work waits on the blocking pool, many times
// over: the pool is held while the upload is under way, so the host is
// waiting for a write (or for its file) when it stops. Every other run the
// listener's runtime goes too before the pool is let go, as when a host's
// io_context ends with its process or its test; under AddressSanitizer a
// task that reached the gone coroutine or context fails here. Either way
// nothing of the file is left.
TEST(HostManagerListenerTest, AStopDuringAnUploadsDiskWriteLeavesNothingBehind) {
  constexpr int kRounds = 12;
  constexpr std::size_t kPiece = 64 * 1024;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::optional<test_support::BlockingPoolHold> hold;
    // Outside the host's own folder, which goes with it.
    const test_support::TempDir shared("quillet-upload-stop");
    const std::filesystem::path folder = shared.path();
    {
      DesktopHost host;
      const auto docs = core::new_share_config(folder, "Docs");
      const std::string token = serve_and_pair(host, docs);
      ASSERT_FALSE(token.empty());

      core::FileDescriptor socket = test_support::connect_to_loopback(host.port());
      ASSERT_TRUE(socket);
      const std::string boundary = "b0undary";
      const std::string head = "POST /api/v1/shares/" + docs.id +
                               "/files/upload HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                               "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                               "\r\nContent-Length: " + std::to_string(std::size_t{64} << 20) + "\r\n\r\n--" +
                               boundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big.bin\"\r\n\r\n";
      ASSERT_EQ(::send(socket.get(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
      // Half the rounds hold the pool before the file is made, half once it is.
      const std::string piece(kPiece, 'u');
      if (round % 4 >= 2) {
        // The host reads a buffer whole before it looks into it.
        for (std::size_t sent = 0; sent <= server::handlers::kUploadBufferSize; sent += kPiece) {
          ASSERT_EQ(::send(socket.get(), piece.data(), piece.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kPiece));
        }
        ASSERT_TRUE(eventually([&] { return open_files_in(folder) == 1; }));
      }
      hold.emplace();
      // Up to three buffers' worth, as much as the host takes: it fills
      // one, hands it to the held pool, fills the other and then waits for
      // that write (or it waits for its file, and takes no more).
      ASSERT_EQ(::fcntl(socket.get(), F_SETFL, O_NONBLOCK), 0);
      for (std::size_t sent = 0; sent < 3 * server::handlers::kUploadBufferSize;) {
        const ssize_t n = ::send(socket.get(), piece.data(), piece.size(), MSG_NOSIGNAL);
        if (n > 0) {
          sent += static_cast<std::size_t>(n);
          continue;
        }
        ASSERT_TRUE(n < 0 && errno == EAGAIN) << std::strerror(errno);
        pollfd writable{socket.get(), POLLOUT, 0};
        if (::poll(&writable, 1, 200) == 0) break;
      }
      // The host has stopped reading: it waits on the pool.
      const std::uint16_t client_port = test_support::local_port(socket.get());
      std::optional<std::size_t> unread;
      EXPECT_TRUE(eventually([&] {
        const auto before = unread_by_host(host.port(), client_port);
        std::this_thread::sleep_for(20ms);
        unread = unread_by_host(host.port(), client_port);
        return before && unread && *before == *unread && *unread > 0;
      }));
      host.manager().stop();
      if (round % 2 == 0) {
        hold->release();
        EXPECT_TRUE(eventually([&] { return open_files_in(folder) == 0; })) << "the upload's file is let go";
      }
    }  // the host's runtime ends here, in odd rounds with the pool still held
    hold.reset();
    test_support::wait_until_blocking_pool_idle();
    EXPECT_EQ(open_files_in(folder), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << "no file of the upload is left";
  }
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::desktop
