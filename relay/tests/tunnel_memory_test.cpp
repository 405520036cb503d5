// What hosts' messages under way make the relay hold: the relay passes a
// message on as it arrives, so however many parties keep large messages
// unfinished, and however slowly they go on, each tunnel costs its read
// window, and a good host's large answer still goes through whole; a body
// piece of one large frame waits for its slow client within the client's
// buffer; a host that stalls inside a frame is closed by the ping timeout,
// and one that sends a large frame slowly keeps its tunnel.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay/limits.hpp"
#include "relay/tests/raw_client.hpp"
#include "relay/tests/relay_fixture.hpp"
#include "relay/texts.hpp"
#include "server/relay/frame.hpp"
#include "server/relay/message_reader.hpp"
#include "tests/support/eventually.hpp"

namespace quillet::test_support {
namespace {
namespace QUILLET_SOURCE_ID {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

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

// The head of a host's WebSocket frame of `length` payload bytes (in its
// shortest form), masked with a key of zeros, so that its payload goes as
// it is, in as many sends as the test likes.
std::string zero_masked_head(int opcode, std::uint64_t length, bool fin) {
  std::string head(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
  if (length < 126) {
    head.push_back(static_cast<char>(0x80 | length));
  } else {
    const int bytes = length <= 0xFFFF ? 2 : 8;
    head.push_back(static_cast<char>(0x80 | (bytes == 2 ? 126 : 127)));
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) head.push_back(static_cast<char>(length >> shift));
  }
  return head + std::string(4, '\0');
}

// What one raw host has seen of the relay so far.
struct HostState {
  std::unique_ptr<RawTunnelHost> host;
  std::optional<int> close_code;  // the relay's close frame
  bool sending = true;
  std::size_t dripped = 0;  // bytes sent slowly after the fast part
};

// Reads what the relay has sent `state`'s host: answers its pings (when the
// host is between frames), and notes its close.
void read_relay(HostState& state, bool answer_pings) {
  while (!state.close_code) {
    auto frame = state.host->next(0ms);
    if (!frame) return;
    if (frame->opcode == 0x9 && answer_pings) {
      state.host->send(RawTunnelHost::masked_frame(0xA, frame->payload));
    } else if (frame->opcode == 0x8) {
      state.close_code = frame->payload.size() < 2 ? 1005
                                                   : static_cast<unsigned char>(frame->payload[0]) << 8 |
                                                         static_cast<unsigned char>(frame->payload[1]);
    }
  }
}

// What a public client reads until the relay closes its connection (or
// sends nothing for the tests' wait limit).
std::string read_to_end(int fd) {
  std::string answer;
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kWaitLimit).count())) <= 0) break;
    char buffer[65536];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  return answer;
}

// A public client from `source` that asks for `path` and reads the whole
// answer.
std::string fetch_from(const std::string& source, std::uint16_t port, const std::string& path) {
  auto fd = connect_from(source, port);
  if (!send_all(fd.get(), "GET " + path + " HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n")) return {};
  return read_to_end(fd.get());
}

// The body of an HTTP answer, after its head.
std::string body_of(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// The largest resident memory of the relay seen so far, in KiB.
class PeakMemory {
 public:
  explicit PeakMemory(const RelayProcess& relay) : relay_(relay), before_(relay.rss_kib()), most_(before_) {}
  void sample() {
    const std::size_t now = relay_.rss_kib();
    std::size_t most = most_.load();
    while (now > most && !most_.compare_exchange_weak(most, now)) {
    }
  }
  std::size_t before_kib() const { return before_; }
  std::size_t grown_kib() const { return most_ - before_; }

 private:
  const RelayProcess& relay_;
  const std::size_t before_;
  std::atomic<std::size_t> most_;
};

// The allocator's slack beside what the relay holds on purpose: freed
// buffers it keeps, thread caches. AddressSanitizer keeps freed blocks in
// quarantine (up to 256 MiB): the pieces of a large answer stay resident.
#ifdef QUILLET_SANITIZED
constexpr std::size_t kSlackKib = (32 + 128) * kKiB;
#else
constexpr std::size_t kSlackKib = 32 * kKiB;
#endif

class TunnelMemory : public RelayTest {};

// Parties each keep large messages unfinished on tunnels of their own,
// sending the most of them fast and then going on slowly, answering the
// relay's pings where they can; the relay reads and drops them as they
// come. What it holds for them is their tunnels' read windows: the limits'
// figure, with the allocator's slack, whatever the messages' sizes (before,
// the relay held them and refused a good host's large answer when they
// filled its memory). A good host of another party then sends its media
// list, 11 MiB in one frame, to a client that reads it as it comes: it
// goes through whole.
TEST_F(TunnelMemory, MessagesUnderWayHoldOnlyTheirTunnelsReadWindows) {
  struct Case {
    const char* what;
    int parties;
    int tunnels_each;
    bool fragments;  // 1 MiB fragments of a 48 MiB message, else 15 MiB of a 16 MiB frame
  };
  const Case cases[] = {
      {"one address, 16 tunnels, 48 MiB each in 1 MiB fragments of a message never ended", 1, 16, true},
      {"9 addresses, 4 tunnels each, 15 MiB each of a 16 MiB frame", 9, 4, false},
  };
  const relay::Limits limits;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_relay({"--ping-interval", "500ms", "--ping-timeout", "60s"});
    std::vector<HostState> hosts;
    for (int party = 0; party < c.parties; ++party) {
      for (int tunnel = 0; tunnel < c.tunnels_each; ++tunnel) {
        HostState state;
        state.host = registered_host(relay_->port(), "127.0.0." + std::to_string(10 + party),
                                     "greedy-" + std::to_string(party) + "-" + std::to_string(tunnel));
        ASSERT_NE(state.host, nullptr);
        hosts.push_back(std::move(state));
      }
    }
    auto honest = registered_host(relay_->port(), "127.0.0.2", "honest");
    ASSERT_NE(honest, nullptr);
    PeakMemory memory(*relay_);
    ASSERT_GT(memory.before_kib(), 0u);

    // The most of each message, fast: a body piece of an answer to a
    // request the relay does not know (one it dropped).
    const std::string frame_start = frame_bytes(FrameKind::ResponseBody, 77);
    const std::string mebibyte(kMiB, 'g');
    if (c.fragments) {
      for (int fragment = 0; fragment < 48; ++fragment) {
        for (HostState& state : hosts) {
          read_relay(state, true);
          const std::string head = zero_masked_head(fragment == 0 ? 0x2 : 0x0, kMiB, false);
          const std::string_view payload = fragment == 0 ? std::string_view(mebibyte).substr(frame_start.size())
                                                         : std::string_view(mebibyte);
          state.sending = state.sending && state.host->send(head + (fragment == 0 ? frame_start : "")) &&
                          state.host->send(payload);
        }
        memory.sample();
      }
    } else {
      for (HostState& state : hosts) {
        state.sending = state.host->send(zero_masked_head(0x2, 16 * kMiB, true) + frame_start);
        for (int mib = 0; mib < 15 && state.sending; ++mib) state.sending = state.host->send(mebibyte);
        memory.sample();
      }
    }

    // Then 40 KiB/s each (4 KiB every 100 ms), while the good host answers.
    std::atomic<bool> dripping{true};
    std::thread drip([&] {
      const std::string drop(4 * kKiB, 'd');
      while (dripping) {
        for (HostState& state : hosts) {
          read_relay(state, c.fragments);
          // The frame's last bytes (1 MiB from here, 25 s at this pace) never
          // come.
          if (!state.sending || state.close_code || (!c.fragments && state.dripped + drop.size() >= kMiB / 2)) continue;
          state.sending = c.fragments ? state.host->send(zero_masked_head(0x0, drop.size(), false) + drop)
                                      : state.host->send(drop);
          state.dripped += drop.size();
        }
        memory.sample();
        std::this_thread::sleep_for(100ms);
      }
    });

    const std::string list(11 * kMiB + 100 * kKiB, 'm');
    std::string answer;
    std::thread client([&] { answer = fetch_from("127.0.0.3", relay_->port(), "/h/honest/api/v1/media"); });
    std::optional<RelayFrame> request;
    while (auto frame = honest->next(10s)) {
      if (frame->opcode == 0x9) honest->send(RawTunnelHost::masked_frame(0xA, frame->payload));
      if (frame->opcode != 0x2) continue;
      request = server::relay::decode_frame(frame->payload);
      if (request && request->kind == FrameKind::RequestEnd) break;
    }
    ASSERT_TRUE(request);
    const std::uint32_t id = request->request_id;
    // The list's frame under a zero mask: masking 11 MiB byte by byte takes
    // seconds in a sanitizer build, which the client would wait out.
    const std::string body = frame_bytes(FrameKind::ResponseBody, id, list);
    EXPECT_TRUE(honest->send(RawTunnelHost::masked_frame(
        0x2, frame_bytes(FrameKind::ResponseHead, id,
                         response_head_payload(200, {{"content-length", std::to_string(list.size())}})))));
    EXPECT_TRUE(honest->send(zero_masked_head(0x2, body.size(), true) + body));
    EXPECT_TRUE(honest->send(RawTunnelHost::masked_frame(0x2, frame_bytes(FrameKind::ResponseEnd, id))));
    client.join();
    // A few seconds more of the drip, past several of the relay's pings.
    std::this_thread::sleep_for(2s);
    dripping = false;
    drip.join();
    memory.sample();

    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200"));
    EXPECT_EQ(body_of(answer).size(), list.size());
    int open = 0;
    for (HostState& state : hosts) {
      read_relay(state, c.fragments);
      if (state.sending && !state.close_code) ++open;
    }
    // Each tunnel's read window, and what the good client's buffer holds
    // of its answer before the tunnel waits for it.
    const std::size_t tunnels = hosts.size() + 1;
    const std::size_t bound_kib =
        (tunnels * server::relay::MessageReader::kReadWindow + limits.response_buffer_bytes) / kKiB + kSlackKib;
    std::cout << c.what << ": the relay's resident memory grew by at most " << memory.grown_kib() / kKiB
              << " MiB (bound " << bound_kib / kKiB << " MiB); " << open << " of " << hosts.size()
              << " tunnels still open\n";
    EXPECT_LE(memory.grown_kib(), bound_kib);
    // Nothing refuses them: they hold nothing.
    EXPECT_EQ(open, static_cast<int>(hosts.size()));
    EXPECT_THAT(relay_->log(), Not(HasSubstr(std::string(relay::texts::kTunnelMessageRefused))));

    hosts.clear();
    honest.reset();
    auto stopped = relay_->stop();
    ASSERT_TRUE(stopped.has_value()) << stopped.error();
    EXPECT_EQ(*stopped, 0) << relay_->log();
    relay_.reset();
  }
}

// A host answers a client that reads nothing yet: the relay passes the
// body on as it arrives and stops reading the tunnel once the client's
// buffer is full, so it holds that buffer and its read window, whatever
// the host's pieces: one as large as a frame may be (before, the frame,
// and its copy for the client), or pieces of a byte, as frames of their
// own or as the fragments of one frame (each piece a string of its own
// would cost some forty times its byte). The client then reads the whole
// body. Each case is a test of its own, with its own time: a piece of a
// byte costs the relay, and the test that makes it, some microseconds, so
// those bodies are twice the client's buffer, which they fill as surely as
// a larger one, in a time a sanitizer build keeps well within its bound.
struct SlowClientCase {
  const char* name;
  std::size_t body_bytes;
  std::function<std::string(std::uint32_t id, const std::string& body)> wire;  // the body's frames
};
void PrintTo(const SlowClientCase& c, std::ostream* os) { *os << c.name; }

class SlowClientAnswer : public RelayTest, public ::testing::WithParamInterface<SlowClientCase> {};

TEST_P(SlowClientAnswer, WaitsForItsClientWithinItsBuffer) {
  const SlowClientCase& c = GetParam();
  const relay::Limits limits;
  // The client reads nothing, and the host answers no ping, until the
  // relay has stopped reading: which takes a sanitizer build on a loaded
  // machine longer than the relay's default no-progress and ping timeouts.
  // Neither is under test, so both are longer than the test.
  start_relay({"--no-progress-timeout", "10m", "--ping-timeout", "10m"});
  HostState host;
  host.host = registered_host(relay_->port(), "127.0.0.1", "slow-client");
  ASSERT_NE(host.host, nullptr);
  PeakMemory memory(*relay_);
  const auto client = connect_from("127.0.0.2", relay_->port(), 4096);
  ASSERT_TRUE(
      send_all(client.get(), "GET /h/slow-client/api/v1/media HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n"));
  std::optional<RelayFrame> request;
  while (auto frame = host.host->next(10s)) {
    if (frame->opcode != 0x2) continue;
    request = server::relay::decode_frame(frame->payload);
    if (request && request->kind == FrameKind::RequestEnd) break;
  }
  ASSERT_TRUE(request);
  const std::uint32_t id = request->request_id;
  std::string body(c.body_bytes, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  const std::string frames =
      c.wire(id, body) + RawTunnelHost::masked_frame(0x2, frame_bytes(FrameKind::ResponseEnd, id));
  ASSERT_TRUE(host.host->send(RawTunnelHost::masked_frame(
      0x2, frame_bytes(FrameKind::ResponseHead, id,
                       response_head_payload(200, {{"content-length", std::to_string(body.size())}})))));
  std::atomic<std::size_t> sent{0};
  std::thread sending([&] {
    for (std::size_t at = 0; at < frames.size(); at += 64 * kKiB) {
      if (!host.host->send(std::string_view(frames).substr(at, 64 * kKiB))) return;
      sent = std::min(frames.size(), at + 64 * kKiB);
    }
  });
  // Until the relay has stopped reading (the socket buffers on the way
  // are full, and the host's sends wait), or has read all.
  std::size_t seen = 0;
  auto still_since = std::chrono::steady_clock::now();
  while (sent < frames.size() && std::chrono::steady_clock::now() - still_since < 1s) {
    memory.sample();
    if (sent != seen) {
      seen = sent;
      still_since = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(20ms);
  }
  memory.sample();
  const std::size_t held_kib = memory.grown_kib();

  const std::string answer = read_to_end(client.get());
  sending.join();
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200"));
  EXPECT_TRUE(body_of(answer) == body) << "a body of " << body_of(answer).size() << " bytes";

  const std::size_t bound_kib =
      (limits.response_buffer_bytes + server::relay::MessageReader::kReadWindow) / kKiB + kSlackKib / 4;
  std::cout << c.name << ": while the client read nothing the relay's resident memory grew by "
            << held_kib / kKiB << " MiB (bound " << bound_kib / kKiB << " MiB)\n";
  EXPECT_LE(held_kib, bound_kib);

  host.host.reset();
  auto stopped = relay_->stop();
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  EXPECT_EQ(*stopped, 0) << relay_->log();
  relay_.reset();
}

INSTANTIATE_TEST_SUITE_P(
    TunnelMemory, SlowClientAnswer,
    ::testing::Values(
        SlowClientCase{"OnePieceAsLargeAsAFrameMayBe", 16 * kMiB - server::relay::kFrameHeaderSize,
                       [](std::uint32_t id, const std::string& body) {
                         return RawTunnelHost::masked_frame(0x2, frame_bytes(FrameKind::ResponseBody, id, body));
                       }},
        SlowClientCase{"BodyFramesOfAByteEach", 2 * relay::Limits{}.response_buffer_bytes,
                       [](std::uint32_t id, const std::string& body) {
                         std::string wire;
                         for (const char byte : body) {
                           wire += RawTunnelHost::masked_frame(0x2, frame_bytes(FrameKind::ResponseBody, id, {byte}));
                         }
                         return wire;
                       }},
        SlowClientCase{"OneBodyFrameInFragmentsOfAByte", 2 * relay::Limits{}.response_buffer_bytes,
                       [](std::uint32_t id, const std::string& body) {
                         return RawTunnelHost::masked_fragments(frame_bytes(FrameKind::ResponseBody, id, body), 1);
                       }}),
    [](const auto& info) { return std::string(info.param.name); });

// A host that stops in the middle of a large frame cannot answer a ping
// (a pong's bytes would be the frame's): once nothing has come for the
// ping timeout, its tunnel is closed, though the frame holds nothing.
TEST_F(TunnelMemory, AHostThatStallsInsideAFrameIsClosedByThePingTimeout) {
  start_relay({"--ping-interval", "200ms", "--ping-timeout", "1500ms"});
  HostState stalled;
  stalled.host = registered_host(relay_->port(), "127.0.0.1", "stalled");
  ASSERT_NE(stalled.host, nullptr);
  ASSERT_TRUE(stalled.host->send(zero_masked_head(0x2, 16 * kMiB, true) +
                                 frame_bytes(FrameKind::ResponseBody, 77).substr(0, 5) + std::string(4 * kMiB, 's')));
  EXPECT_TRUE(eventually(
      [&] { return relay_->log().find(std::string(relay::texts::kTunnelSilent)) != std::string::npos; }, 20s))
      << relay_->log();
}

// A host on a slow line that sends one large frame (its media list as one
// piece) cannot answer a ping until the frame has ended: the frame's bytes
// show it is there, and its tunnel outlives the ping timeout many times.
// The timeout is some seconds, so that a loaded machine's late slice never
// passes for a silent host.
TEST_F(TunnelMemory, OneLargeFrameOnASlowLineKeepsItsTunnel) {
  // An answer to a request the relay does not know: dropped as it comes.
  // Made before the host registers, so that its making (slow in a
  // sanitizer build) cannot pass for a silent host.
  const std::string frame = RawTunnelHost::masked_frame(
      0x2, frame_bytes(FrameKind::ResponseBody, 77, std::string(6 * kMiB, 'l')));
  start_relay({"--ping-interval", "200ms", "--ping-timeout", "4s"});
  HostState slow;
  slow.host = registered_host(relay_->port(), "127.0.0.1", "slow");
  ASSERT_NE(slow.host, nullptr);
  // 64 KiB every 100 ms: about 10 s, more than twice the ping timeout.
  constexpr std::size_t kSlice = 64 * 1024;
  for (std::size_t at = 0; at < frame.size(); at += kSlice) {
    ASSERT_TRUE(slow.host->send(frame.substr(at, kSlice))) << "at " << at;
    std::this_thread::sleep_for(100ms);
  }
  for (int round = 0; round < 5; ++round) {
    read_relay(slow, true);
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
