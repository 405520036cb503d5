// A client that reads slowly but steadily is served however long one write
// of the relay waits in the kernel's buffers; one that takes nothing is cut
// once the no-progress time has passed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "relay/tests/raw_client.hpp"
#include "relay/tests/relay_fixture.hpp"
#include "tests/support/eventually.hpp"

namespace quillet::test_support {
namespace {
namespace QUILLET_SOURCE_ID {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Answers every request with a body of `size` bytes, sent as fast as the
// relay takes it.
class BigAnswerHost {
 public:
  BigAnswerHost(TunnelClient& tunnel, std::size_t size)
      : thread_([this, &tunnel, size] {
          const std::string piece(64 * 1024, 'b');
          while (!stop_) {
            auto frame = next_frame(tunnel, 100ms);
            if (!frame || frame->kind != FrameKind::RequestHead) continue;
            const std::uint32_t id = frame->request_id;
            tunnel.send(frame_bytes(FrameKind::ResponseHead, id,
                                    response_head_payload(200, {{"content-length", std::to_string(size)}})));
            for (std::size_t sent = 0; sent < size && !stop_; sent += piece.size()) {
              if (!tunnel.send(frame_bytes(FrameKind::ResponseBody, id, piece), true, 30s)) return;
            }
          }
        }) {}
  ~BigAnswerHost() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The no-progress time is some seconds, so that a client that reads on is
// never taken for one that stopped when a loaded machine holds it back for
// a moment.
constexpr auto kNoProgress = 3s;

class SlowClient : public RelayTest {
 protected:
  void SetUp() override {
    start_relay({"--no-progress-timeout", std::to_string(kNoProgress.count()) + "s"});
    host_ = tunnel();
    ASSERT_TRUE(host_);
    ASSERT_EQ(register_host(*host_, "desk")->slug, "desk");
    answering_.emplace(*host_, 64 * 1024 * 1024);
  }
  void TearDown() override {
    answering_.reset();
    host_.reset();
    RelayTest::TearDown();
  }
  core::FileDescriptor request_big() {
    auto client = connect_from("127.0.0.2", relay_->port());
    EXPECT_TRUE(send_all(client.get(), "GET /h/desk/big HTTP/1.1\r\nHost: relay\r\n\r\n"));
    return client;
  }

  std::unique_ptr<TunnelClient> host_;
  std::optional<BigAnswerHost> answering_;
};

TEST_F(SlowClient, AClientReadingSteadilyIsNotCut) {
  auto client = request_big();
  // About 128 KiB/s for four times the no-progress time, long after the
  // kernel's buffers on the way are full.
  std::size_t received = 0;
  bool cut = false;
  const auto until = std::chrono::steady_clock::now() + 4 * kNoProgress;
  while (!cut && std::chrono::steady_clock::now() < until) {
    char buffer[8192];
    const ssize_t got = ::recv(client.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    cut = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    if (got > 0) received += static_cast<std::size_t>(got);
    std::this_thread::sleep_for(62ms);
  }
  EXPECT_FALSE(cut) << "the relay cut the connection after " << received << " bytes";
  EXPECT_GT(received, 512u * 1024);
  EXPECT_THAT(relay_->log(), Not(HasSubstr("no progress")));
}

TEST_F(SlowClient, AClientThatTakesNothingIsCut) {
  auto client = request_big();
  EXPECT_TRUE(eventually([&] { return relay_->log().find("no progress") != std::string::npos; }))
      << relay_->log();
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::test_support
