// What hosts' unfinished messages may make the relay hold: many tunnels of
// one address, each sending most of a large fragmented message and never
// its end while they answer pings, hold no more than that address's share,
// a host of another address still sends its large answer through, and a
// message that stops arriving closes its tunnel.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay/tests/raw_client.hpp"
#include "relay/tests/relay_fixture.hpp"
#include "server/relay/frame.hpp"

namespace quillet::test_support {
namespace {
namespace QUILLET_SOURCE_ID {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;

// A raw host that has registered, or nothing when the relay refused it.
std::unique_ptr<RawTunnelHost> registered_host(std::uint16_t port, const std::string& source, const std::string& slug) {
  auto host = std::make_unique<RawTunnelHost>(port, std::string_view{}, "/__tunnel", source);
  if (!host->answer().starts_with("HTTP/1.1 101")) return nullptr;
  if (!host->send(RawTunnelHost::masked_frame(
          0x2, frame_bytes(FrameKind::Register, 0, register_payload("Raw Host", slug))))) {
    return nullptr;
  }
  auto frame = host->next();
  if (!frame || frame->opcode != 0x2) return nullptr;
  const auto registered = server::relay::decode_frame(frame->payload);
  if (!registered || registered->kind != FrameKind::Registered) return nullptr;
  return host;
}

// What one raw host has seen of the relay so far.
struct HostState {
  std::unique_ptr<RawTunnelHost> host;
  std::optional<int> close_code;  // the relay's close frame, or 1006 for none
  bool sending = true;
};

// Reads what the relay has sent `state`'s host: answers its pings, and
// notes its close.
void answer_pings(HostState& state) {
  while (!state.close_code) {
    auto frame = state.host->next(0ms);
    if (!frame) return;
    if (frame->opcode == 0x9) {
      state.host->send(RawTunnelHost::masked_frame(0xA, frame->payload));
    } else if (frame->opcode == 0x8) {
      state.close_code = frame->payload.size() < 2 ? 1005
                                                   : static_cast<unsigned char>(frame->payload[0]) << 8 |
                                                         static_cast<unsigned char>(frame->payload[1]);
    }
  }
}

// A public client from `source` that asks for `path` and reads the whole
// answer (until the relay closes the connection).
std::string fetch_from(const std::string& source, std::uint16_t port, const std::string& path) {
  auto fd = connect_from(source, port);
  if (!send_all(fd.get(), "GET " + path + " HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n")) return {};
  std::string answer;
  for (;;) {
    pollfd ready{fd.get(), POLLIN, 0};
    if (::poll(&ready, 1, 10'000) <= 0) break;
    char buffer[65536];
    const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  return answer;
}

class TunnelMemory : public RelayTest {};

// Sixteen tunnels of 127.0.0.1 each send 1 MiB fragments of one message in
// turn, up to 48 MiB each (768 MiB in all, which the relay held before),
// and never its last one, answering the relay's pings all the while. The
// ping timeout and the rate's window are longer than the test, however
// slowly a loaded machine runs it: what ends a tunnel here is its memory.
TEST_F(TunnelMemory, TunnelsOfOneAddressHoldNoMoreThanItsShareOfUnfinishedMessages) {
  start_relay({"--ping-interval", "500ms", "--ping-timeout", "60s", "--message-rate-window", "60s"});
  const std::size_t before_kib = relay_->rss_kib();
  ASSERT_GT(before_kib, 0u);

  constexpr int kTunnels = 16;
  constexpr int kFragments = 48;
  std::vector<HostState> hosts(kTunnels);
  for (int i = 0; i < kTunnels; ++i) {
    hosts[i].host = registered_host(relay_->port(), "127.0.0.1", "greedy" + std::to_string(i));
    ASSERT_NE(hosts[i].host, nullptr) << i;
  }
  const std::string piece(kMiB, 'g');
  const std::string first = RawTunnelHost::masked_frame(0x2, piece, false);
  const std::string more = RawTunnelHost::masked_frame(0x0, piece, false);
  std::size_t most_kib = before_kib;
  for (int fragment = 0; fragment < kFragments; ++fragment) {
    for (HostState& state : hosts) {
      answer_pings(state);
      if (state.close_code || !state.sending) continue;
      // A refused tunnel's socket is shut: the send fails, or its close
      // frame comes.
      state.sending = state.host->send(fragment == 0 ? first : more);
    }
    most_kib = std::max(most_kib, relay_->rss_kib());
  }
  // The relay's pings go on being answered: what holds the tunnels that
  // are left is the unfinished message, not silence.
  for (int round = 0; round < 20; ++round) {
    for (HostState& state : hosts) answer_pings(state);
    most_kib = std::max(most_kib, relay_->rss_kib());
    std::this_thread::sleep_for(100ms);
  }
  int refused = 0;
  int open = 0;
  for (HostState& state : hosts) {
    if (!state.close_code && !state.sending) state.close_code = state.host->close_code(2s);
    if (state.close_code == 1009) ++refused;
    if (!state.close_code) ++open;
  }
  const std::size_t grown_mib = (most_kib - before_kib) / 1024;
  std::cout << "relay's resident memory grew by at most " << grown_mib << " MiB; " << refused
            << " of " << kTunnels << " tunnels refused with 1009, " << open << " open\n";
  // The address's share (64 MiB), each tunnel's read buffer, and the
  // allocator's slack; before, 768 MiB.
#ifdef QUILLET_SANITIZED
  // AddressSanitizer keeps up to 256 MiB of freed blocks in quarantine:
  // the refused tunnels' buffers stay resident.
  constexpr std::size_t kGrowthMib = 160 + 256;
#else
  constexpr std::size_t kGrowthMib = 160;
#endif
  EXPECT_LT(grown_mib, kGrowthMib);
  EXPECT_GE(refused, kTunnels - 4);
  EXPECT_THAT(relay_->log(), HasSubstr("host's message refused; tunnel closed"));

  // A host of another address sends a large answer, as one 12 MiB frame
  // (a media list of 100,000 files is 11.1 MiB), to a client of a third.
  auto host = registered_host(relay_->port(), "127.0.0.2", "honest");
  ASSERT_NE(host, nullptr);
  const std::string list(12 * kMiB, 'm');
  std::string answer;
  std::thread client([&] { answer = fetch_from("127.0.0.3", relay_->port(), "/h/honest/api/v1/media"); });
  std::optional<RelayFrame> head;
  while (auto frame = host->next(10s)) {
    if (frame->opcode == 0x9) host->send(RawTunnelHost::masked_frame(0xA, frame->payload));
    if (frame->opcode != 0x2) continue;
    head = server::relay::decode_frame(frame->payload);
    if (head && head->kind == FrameKind::RequestEnd) break;
  }
  ASSERT_TRUE(head);
  const std::uint32_t id = head->request_id;
  host->send(RawTunnelHost::masked_frame(
      0x2, frame_bytes(FrameKind::ResponseHead, id,
                       response_head_payload(200, {{"content-length", std::to_string(list.size())}}))));
  host->send(RawTunnelHost::masked_frame(0x2, frame_bytes(FrameKind::ResponseBody, id, list)));
  host->send(RawTunnelHost::masked_frame(0x2, frame_bytes(FrameKind::ResponseEnd, id)));
  client.join();
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200"));
  const auto body = answer.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(answer.size() - body - 4, list.size()) << relay_->log();
}

// A tunnel that sends part of a large message, then nothing more of it
// while it answers every ping, is closed with 1008 within the rate's
// window; one that sends the same message steadily at the rate is not.
TEST_F(TunnelMemory, AMessageThatStopsArrivingClosesItsTunnel) {
  start_relay({"--ping-interval", "200ms", "--ping-timeout", "2s", "--message-min-rate", "256KiB",
               "--message-rate-window", "1s"});
  HostState stalled;
  HostState steady;
  stalled.host = registered_host(relay_->port(), "127.0.0.1", "stalled");
  steady.host = registered_host(relay_->port(), "127.0.0.2", "steady");
  ASSERT_NE(stalled.host, nullptr);
  ASSERT_NE(steady.host, nullptr);
  const std::string piece(512 * 1024, 's');
  ASSERT_TRUE(stalled.host->send(RawTunnelHost::masked_frame(0x2, piece, false)));
  ASSERT_TRUE(steady.host->send(RawTunnelHost::masked_frame(0x2, piece, false)));
  const auto start = std::chrono::steady_clock::now();
  auto closed_after = std::chrono::steady_clock::duration::zero();
  // 512 KiB every 500 ms is twice the rate.
  for (int tick = 1; tick <= 8; ++tick) {
    for (int slice = 0; slice < 5; ++slice) {
      answer_pings(stalled);
      answer_pings(steady);
      if (stalled.close_code && closed_after == closed_after.zero()) {
        closed_after = std::chrono::steady_clock::now() - start;
      }
      std::this_thread::sleep_for(100ms);
    }
    if (!steady.close_code) {
      ASSERT_TRUE(steady.host->send(RawTunnelHost::masked_frame(0x0, piece, false)));
    }
  }
  answer_pings(steady);
  EXPECT_EQ(stalled.close_code, 1008);
  EXPECT_LT(closed_after, 2500ms);
  EXPECT_EQ(steady.close_code, std::nullopt);
  EXPECT_THAT(relay_->log(), HasSubstr("a large message that did not keep arriving"));
}

// A host on a slow line that sends one large frame (its media list as one
// piece) cannot answer a ping until the frame has ended: the frame's bytes
// show it is there, and its tunnel outlives the ping timeout many times.
TEST_F(TunnelMemory, OneLargeFrameOnASlowLineKeepsItsTunnel) {
  start_relay({"--ping-interval", "200ms", "--ping-timeout", "1500ms"});
  HostState slow;
  slow.host = registered_host(relay_->port(), "127.0.0.1", "slow");
  ASSERT_NE(slow.host, nullptr);
  // An answer to a request the relay does not know: dropped once whole.
  const std::string frame = RawTunnelHost::masked_frame(
      0x2, frame_bytes(FrameKind::ResponseBody, 77, std::string(3 * kMiB, 'l')));
  // 64 KiB every 100 ms: about 5 s, three times the ping timeout, and ten
  // times the rate unfinished messages must keep.
  constexpr std::size_t kSlice = 64 * 1024;
  for (std::size_t at = 0; at < frame.size(); at += kSlice) {
    ASSERT_TRUE(slow.host->send(frame.substr(at, kSlice))) << "at " << at;
    std::this_thread::sleep_for(100ms);
  }
  for (int round = 0; round < 5; ++round) {
    answer_pings(slow);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(slow.close_code, std::nullopt);
  EXPECT_THAT(relay_->log(), Not(HasSubstr("host stopped answering pings")));
  // Its public URL still leads to it.
  const auto client = connect_from("127.0.0.2", relay_->port());
  ASSERT_TRUE(send_all(client.get(), "GET /h/slow/api/v1/health HTTP/1.1\r\nHost: relay\r\n\r\n"));
  std::optional<RelayFrame> request;
  while (auto next = slow.host->next(10s)) {
    if (next->opcode == 0x9) slow.host->send(RawTunnelHost::masked_frame(0xA, next->payload));
    if (next->opcode != 0x2) continue;
    request = server::relay::decode_frame(next->payload);
    break;
  }
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->kind, FrameKind::RequestHead);
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::test_support
