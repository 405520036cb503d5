// Forwarding, with the test standing in for the host and curl or a raw
// socket for the public client: what reaches the host as frames, how its
// frames become the client's answer, and the faults and limits on the way.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "core/file_descriptor.hpp"
#include "relay/tests/relay_fixture.hpp"
#include "tests/support/curl.hpp"
#include "tests/support/file_contents.hpp"
#include "tests/support/subprocess.hpp"

namespace quillet::test_support {
namespace {
namespace QUILLET_SOURCE_ID {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// curl running beside the test, which plays the host meanwhile.
class BackgroundCurl {
 public:
  explicit BackgroundCurl(std::vector<std::string> args) {
    args.insert(args.begin(), {"curl", "-sS", "-i", "--max-time", "20"});
    auto child = ChildProcess::spawn(args);
    EXPECT_TRUE(child.has_value()) << child.error();
    if (child) child_.emplace(std::move(*child));
  }
  // Exit code and everything curl wrote (head and body).
  std::pair<ExitCode, std::string> finish() {
    if (!child_) return {-1, {}};
    auto out = child_->read_all(30s);
    auto code = child_->wait(30s);
    return {code.value_or(-1), out.value_or(std::string())};
  }

 private:
  std::optional<ChildProcess> child_;
};

// A public client on a plain socket, for the clients curl will not play:
// one that reads nothing, or sends half a head.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, int receive_buffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (receive_buffer > 0) ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  void send(std::string_view bytes) { EXPECT_EQ(::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
  // What arrives within `timeout`, up to `limit` bytes; `ended` tells
  // whether the relay closed or reset the connection.
  std::string receive(std::size_t limit, std::chrono::milliseconds timeout, bool* ended = nullptr) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got.size() < limit) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{fd_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[16384];
      const ssize_t n = ::recv(fd_.get(), buffer, std::min(sizeof buffer, limit - got.size()), 0);
      if (n <= 0) {
        if (ended) *ended = true;
        break;
      }
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }
  // Sends `chunk` over and over, up to `limit` bytes, until a send makes no
  // progress for `stall`; answers the bytes sent.
  std::size_t send_until_held(std::string_view chunk, std::size_t limit, std::chrono::milliseconds stall) {
    std::size_t sent = 0;
    while (sent < limit) {
      pollfd ready{fd_.get(), POLLOUT, 0};
      if (::poll(&ready, 1, static_cast<int>(stall.count())) <= 0) break;
      const ssize_t n = ::send(fd_.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) break;
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    return sent;
  }
  void close() { fd_ = core::FileDescriptor(); }

 private:
  core::FileDescriptor fd_;
};

class Forwarding : public RelayTest {
 protected:
  // A host registered as `slug`.
  std::unique_ptr<TunnelClient> host(const std::string& slug, std::optional<std::size_t> read_limit = std::nullopt) {
    auto client = tunnel("/__tunnel", read_limit);
    if (!client) return nullptr;
    auto registered = register_host(*client, slug);
    EXPECT_TRUE(registered.has_value());
    EXPECT_EQ(registered ? registered->slug : "", slug);
    return client;
  }
  // The frames of one request, up to its REQUEST_END (or ABORT).
  std::vector<RelayFrame> request_frames(TunnelClient& host) {
    std::vector<RelayFrame> frames;
    while (auto frame = next_frame(host)) {
      frames.push_back(*frame);
      if (frame->kind == FrameKind::RequestEnd || frame->kind == FrameKind::Abort) break;
    }
    return frames;
  }
  // `client` asks for `target` with a GET; the id under which `host` gets it.
  std::uint32_t request_from(RawClient& client, TunnelClient& host, const std::string& target) {
    client.send("GET " + target + " HTTP/1.1\r\nHost: relay\r\n\r\n");
    const auto frames = request_frames(host);
    EXPECT_FALSE(frames.empty()) << target;
    return frames.empty() ? 0 : frames.front().request_id;
  }
  void answer(TunnelClient& host, std::uint32_t id, unsigned status, const HeaderList& headers,
              const std::vector<std::string>& pieces, bool end = true) {
    ASSERT_TRUE(host.send(frame_bytes(FrameKind::ResponseHead, id, response_head_payload(status, headers))));
    for (const std::string& piece : pieces) ASSERT_TRUE(host.send(frame_bytes(FrameKind::ResponseBody, id, piece)));
    if (end) {
      ASSERT_TRUE(host.send(frame_bytes(FrameKind::ResponseEnd, id)));
    }
  }
};

TEST_F(Forwarding, ARequestCrossesAsFramesAndItsAnswerComesBackChunked) {
  start_relay({"--body-frame-bytes", "16KiB"}, {"QUILLET_LOG=debug"});
  auto desk = host("desk");
  ASSERT_TRUE(desk);
  const std::string body = patterned(100'000);
  write_file(dir_.path() / "body.bin", body);
  BackgroundCurl client({"-X", "PUT", "-H", "Authorization: Bearer sekrit-bearer", "-H", "X-Custom: kept", "-H",
                         "Connection: keep-alive, X-Custom", "--data-binary", "@" + (dir_.path() / "body.bin").string(),
                         relay_->url("/h/desk/api/v1/things?path=/a&token=sekrit-token")});

  const auto frames = request_frames(*desk);
  ASSERT_GE(frames.size(), 3u);
  ASSERT_EQ(frames.front().kind, FrameKind::RequestHead);
  const std::uint32_t id = frames.front().request_id;
  const auto head = nlohmann::json::parse(frames.front().payload);
  EXPECT_EQ(head.at("method"), "PUT");
  EXPECT_EQ(head.at("path"), "/api/v1/things?path=/a&token=sekrit-token");
  const auto headers = head.at("headers").dump();
  EXPECT_THAT(headers, HasSubstr(R"(["Authorization","Bearer sekrit-bearer"])"));
  EXPECT_THAT(headers, HasSubstr(R"(["Content-Length","100000"])"));
  EXPECT_THAT(headers, Not(HasSubstr("X-Custom")));  // named by Connection: this hop's
  EXPECT_THAT(headers, Not(HasSubstr("Connection")));
  std::string relayed;
  for (std::size_t i = 1; i + 1 < frames.size(); ++i) {
    EXPECT_EQ(frames[i].kind, FrameKind::RequestBody);
    EXPECT_EQ(frames[i].request_id, id);
    EXPECT_LE(frames[i].payload.size(), 16u * 1024);
    relayed += frames[i].payload;
  }
  EXPECT_EQ(relayed, body);
  EXPECT_EQ(frames.back().kind, FrameKind::RequestEnd);

  answer(*desk, id, 201, {{"content-type", "text/plain"}, {"x-answer", "yes"}}, {"first ", "second"});
  const auto [code, out] = client.finish();
  EXPECT_EQ(code, 0) << out;
  EXPECT_THAT(out, HasSubstr("HTTP/1.1 201 Created\r\n"));
  EXPECT_THAT(out, HasSubstr("x-answer: yes\r\n"));
  EXPECT_THAT(out, HasSubstr("transfer-encoding: chunked\r\n"));
  EXPECT_TRUE(out.ends_with("\r\n\r\nfirst second")) << out;

  // The public request's secrets are not in the log, though requests are traced.
  const std::string log = relay_->log();
  EXPECT_THAT(log, HasSubstr("target=/h/desk/api/v1/things?path=/a&token=[redacted]"));
  EXPECT_THAT(log, Not(HasSubstr("sekrit")));
}

TEST_F(Forwarding, AnswersInterleavedOnTheTunnelReachEachClientWhole) {
  // The host sends the pieces of several answers in turn, of every size, so
  // that the relay reads many frames of different requests per socket read
  // and writes each client many pieces at once: curl checks each answer's
  // framing (chunks, or the length) and its bytes.
  start_relay();
  auto desk = host("desk");
  ASSERT_TRUE(desk);
  const std::size_t sizes[] = {1, 125, 126, 4096, 65535, 65536, 200'000, 3, 4095};
  constexpr int kClients = 4;
  std::vector<BackgroundCurl> clients;
  std::vector<std::uint32_t> ids;
  std::vector<std::string> bodies(kClients);
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back(std::vector<std::string>{"-o", (dir_.path() / ("body" + std::to_string(c))).string(),
                                                  relay_->url("/h/desk/piece/" + std::to_string(c))});
    const auto frames = request_frames(*desk);
    ASSERT_FALSE(frames.empty());
    ids.push_back(frames.front().request_id);
  }
  std::vector<std::vector<std::string>> pieces(kClients);
  for (int c = 0; c < kClients; ++c) {
    for (std::size_t size : sizes) {
      pieces[c].push_back(patterned(size + c).substr(c));
      bodies[c] += pieces[c].back();
    }
    // Half the answers are chunked, half carry their length.
    const HeaderList headers =
        c % 2 == 0 ? HeaderList{} : HeaderList{{"content-length", std::to_string(bodies[c].size())}};
    ASSERT_TRUE(desk->send(frame_bytes(FrameKind::ResponseHead, ids[c], response_head_payload(200, headers))));
  }
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    for (int c = 0; c < kClients; ++c) {
      ASSERT_TRUE(desk->send(frame_bytes(FrameKind::ResponseBody, ids[c], pieces[c][i])));
    }
  }
  for (int c = 0; c < kClients; ++c) ASSERT_TRUE(desk->send(frame_bytes(FrameKind::ResponseEnd, ids[c])));
  for (int c = 0; c < kClients; ++c) {
    const auto [code, out] = clients[c].finish();
    EXPECT_EQ(code, 0) << out;
    // curl -i writes the head in front of the body.
    const std::string saved = read_file(dir_.path() / ("body" + std::to_string(c))).value_or("");
    const std::size_t body_at = saved.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos) << "client " << c;
    EXPECT_THAT(saved.substr(0, body_at), HasSubstr(c % 2 == 0 ? "transfer-encoding: chunked" : "content-length: "));
    EXPECT_EQ(saved.substr(body_at + 4) == bodies[c], true) << "client " << c;
  }
}

TEST_F(Forwarding, KeepAliveServesSeveralRequestsOnOneConnection) {
  start_relay();
  auto desk = host("desk");
  ASSERT_TRUE(desk);
  BackgroundCurl client({"-o", "/dev/null", "-w", "[%{http_code} %{num_connects}]", relay_->url("/h/desk/one"),
                         "-o", "/dev/null", "-w", "[%{http_code} %{num_connects}]", relay_->url("/h/desk/two")});
  for (const char* path : {"/one", "/two"}) {
    const auto frames = request_frames(*desk);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(nlohmann::json::parse(frames.front().payload).at("path"), path);
    answer(*desk, frames.front().request_id, 200, {{"content-length", "2"}}, {"ok"});
  }
  const auto [code, out] = client.finish();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "[200 1][200 0]");
}

TEST_F(Forwarding, AnAbortFromTheHostFailsOrCutsTheClientsAnswer) {
  start_relay();
  auto desk = host("desk");
  ASSERT_TRUE(desk);
  {
    BackgroundCurl client({relay_->url("/h/desk/refused")});
    const auto frames = request_frames(*desk);
    ASSERT_FALSE(frames.empty());
    ASSERT_TRUE(desk->send(frame_bytes(FrameKind::Abort, frames.front().request_id)));
    const auto [code, out] = client.finish();
    EXPECT_EQ(code, 0);
    EXPECT_THAT(out, HasSubstr("HTTP/1.1 502 Bad Gateway"));
  }
  for (const bool with_length : {false, true}) {
    BackgroundCurl client({relay_->url("/h/desk/cut")});
    const auto frames = request_frames(*desk);
    ASSERT_FALSE(frames.empty());
    const std::uint32_t id = frames.front().request_id;
    const HeaderList headers = with_length ? HeaderList{{"content-length", "100000"}} : HeaderList{};
    answer(*desk, id, 200, headers, {std::string(1000, 'a')}, false);
    ASSERT_TRUE(desk->send(frame_bytes(FrameKind::Abort, id)));
    const auto [code, out] = client.finish();
    // The transfer is visibly cut: curl fails. The head came, but the reset
    // may reach curl before it has read it, and the kernel then drops it.
    EXPECT_NE(code, 0) << out;
    if (!out.empty()) {
      EXPECT_THAT(out, HasSubstr("HTTP/1.1 200 OK"));
    }
  }
}

TEST_F(Forwarding, AClientThatGoesAwayMakesTheRelayAbortItsRequest) {
  start_relay();
  auto desk = host("desk");
  ASSERT_TRUE(desk);
  RawClient client(relay_->port());
  const std::uint32_t id = request_from(client, *desk, "/h/desk/big");
  answer(*desk, id, 200, {{"content-length", "100000000"}}, {std::string(4096, 'x')}, false);
  EXPECT_THAT(client.receive(100, 5s), HasSubstr("200 OK"));
  client.close();
  // The host goes on sending until the relay says the request is over.
  std::optional<RelayFrame> abort;
  for (int i = 0; i < 200 && !abort; ++i) {
    ASSERT_TRUE(desk->send(frame_bytes(FrameKind::ResponseBody, id, std::string(4096, 'x'))));
    if (auto frame = next_frame(*desk, 20ms)) abort = frame;
  }
  ASSERT_TRUE(abort.has_value());
  EXPECT_EQ(abort->kind, FrameKind::Abort);
  EXPECT_EQ(abort->request_id, id);
  EXPECT_THAT(relay_->log(), HasSubstr("reason=the client went away"));
}

// A stranger's upload announcing 10 GiB that the host refuses from its head:
// the refusal reaches the stranger while it is still sending, the body it
// sends after it never reaches the tunnel, and the host is told the request
// is over once its answer has gone whole.
TEST_F(Forwarding, AnAnswerBeforeTheBodyEndsStopsTheBodyAndReachesTheClient) {
  start_relay();
  auto desk = host("desk");
  ASSERT_TRUE(desk);
  RawClient client(relay_->port());
  constexpr std::size_t kBefore = 256 * 1024;
  client.send("POST /h/desk/api/v1/shares/s/files/upload HTTP/1.1\r\nHost: relay\r\n"
              "Content-Length: 10737418240\r\n\r\n" +
              std::string(kBefore, 'u'));
  auto head = next_frame(*desk);
  ASSERT_TRUE(head.has_value());
  ASSERT_EQ(head->kind, FrameKind::RequestHead);
  const std::uint32_t id = head->request_id;
  answer(*desk, id, 401, {{"content-type", "application/json"}, {"content-length", "24"}},
         {R"({"error":"unauthorized"})"});
  EXPECT_THAT(client.receive(4096, 10s), StartsWith("HTTP/1.1 401 Unauthorized"));

  // The stranger pours on; the relay reads it only to close the connection.
  std::atomic<bool> stop{false};
  std::size_t poured = 0;
  std::thread pour([&] {
    const std::string chunk(64 * 1024, 'u');
    while (!stop && poured < 512u * 1024 * 1024) {
      const std::size_t sent = client.send_until_held(chunk, chunk.size(), 2s);
      if (sent == 0) break;
      poured += sent;
    }
  });
  std::size_t body_bytes = 0;
  std::optional<RelayFrame> last;
  while (auto frame = next_frame(*desk, 10s)) {
    if (frame->request_id != id) continue;
    if (frame->kind == FrameKind::RequestBody) body_bytes += frame->payload.size();
    last = frame;
    if (frame->kind != FrameKind::RequestBody) break;
  }
  pour.join();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->kind, FrameKind::Abort);
  EXPECT_LE(body_bytes, kBefore) << "of " << poured << " poured after the answer";
  // Nothing follows the answer: the relay has ended its side.
  bool ended = false;
  EXPECT_EQ(client.receive(4096, 10s, &ended), "");
  EXPECT_TRUE(ended);
}

TEST_F(Forwarding, ASlowClientHoldsBoundedMemoryAndIsAbortedWithoutProgress) {
  start_relay({"--no-progress-timeout", "1500ms", "--response-buffer-bytes", "256KiB"});
  auto desk = host("desk");
  ASSERT_TRUE(desk);
  const std::size_t rss_before = relay_->rss_kib();
  RawClient client(relay_->port(), 4096);  // reads nothing, and takes little
  const std::uint32_t id = request_from(client, *desk, "/h/desk/video");
  answer(*desk, id, 200, {{"content-length", "1000000000"}}, {}, false);

  // The host sends until the relay stops reading the tunnel.
  const std::string piece(64 * 1024, 'v');
  std::size_t sent = 0;
  while (sent < 512u * 1024 * 1024 && desk->send(frame_bytes(FrameKind::ResponseBody, id, piece), true, 500ms)) {
    sent += piece.size();
  }
  EXPECT_LT(sent, 64u * 1024 * 1024) << "the relay kept reading for a client that read nothing";
  const std::size_t rss_stalled = relay_->rss_kib();
  EXPECT_LT(rss_stalled, rss_before + 32 * 1024) << "relay memory grew from " << rss_before << " KiB";

  // No progress for the limit: the host is told, the client is cut off.
  std::optional<RelayFrame> abort;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!abort && std::chrono::steady_clock::now() < deadline) {
    auto frame = next_frame(*desk, 100ms);
    if (frame && frame->kind == FrameKind::Abort) abort = frame;
  }
  ASSERT_TRUE(abort.has_value());
  EXPECT_EQ(abort->request_id, id);
  bool ended = false;
  client.receive(std::size_t(1) << 30, 5s, &ended);
  EXPECT_TRUE(ended);
  EXPECT_THAT(relay_->log(), HasSubstr("reason=no progress"));
}

TEST_F(Forwarding, ASlowClientDoesNotHoldUpTheOtherRequestsOnItsTunnel) {
  start_relay({"--response-buffer-bytes", "128KiB", "--tunnel-buffer-bytes", "4MiB", "--shutdown-grace", "1s"});
  auto desk = host("desk");
  ASSERT_TRUE(desk);
  RawClient slow(relay_->port(), 4096);  // reads nothing, and takes little
  const std::uint32_t video_id = request_from(slow, *desk, "/h/desk/video");
  answer(*desk, video_id, 200, {{"content-length", "1000000000"}}, {}, false);
  BackgroundCurl listing({relay_->url("/h/desk/list")});
  const auto list = request_frames(*desk);
  ASSERT_FALSE(list.empty());

  // The listing's answer comes behind far more of the video than its client
  // may have waiting, and still reaches its client.
  const std::string piece(64 * 1024, 'v');
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(desk->send(frame_bytes(FrameKind::ResponseBody, video_id, piece))) << "piece " << i;
  }
  answer(*desk, list.front().request_id, 200, {{"content-length", "7"}}, {"entries"});
  const auto [code, out] = listing.finish();
  EXPECT_EQ(code, 0) << out;
  EXPECT_THAT(out, HasSubstr("\r\n\r\nentries"));

  // With another request open, the tunnel's budget still bounds what the
  // relay reads for the slow client.
  RawClient waiting(relay_->port());
  request_from(waiting, *desk, "/h/desk/events");
  const std::size_t rss_before = relay_->rss_kib();
  std::size_t sent = 0;
  while (sent < 512u * 1024 * 1024 && desk->send(frame_bytes(FrameKind::ResponseBody, video_id, piece), true, 500ms)) {
    sent += piece.size();
  }
  EXPECT_LT(sent, 64u * 1024 * 1024) << "the relay kept reading for a client that read nothing";
  EXPECT_LT(relay_->rss_kib(), rss_before + 32 * 1024) << "relay memory grew from " << rss_before << " KiB";
}

TEST_F(Forwarding, AHostThatReadsNothingHoldsTheRelayToItsQueue) {
  start_relay({"--queue-frames", "4", "--body-frame-bytes", "16KiB", "--max-body-bytes", "1GiB", "--shutdown-grace",
               "1s"});
  auto desk = host("desk", 1);  // reads its REGISTERED, then nothing
  ASSERT_TRUE(desk);
  const std::size_t rss_before = relay_->rss_kib();
  RawClient client(relay_->port());
  constexpr std::size_t kBody = 512u * 1024 * 1024;
  client.send("PUT /h/desk/upload HTTP/1.1\r\nHost: relay\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n");
  // The body stops being read once the frames for the host are queued and
  // the sockets on the way are full.
  const std::size_t sent = client.send_until_held(std::string(64 * 1024, 'u'), kBody, 1s);
  EXPECT_LT(sent, 64u * 1024 * 1024) << "the relay kept reading a body its host did not take";
#ifdef QUILLET_SANITIZED
  // AddressSanitizer keeps freed blocks in quarantine, so the resident size
  // grows with every piece that passed through, bounded or not.
  constexpr std::size_t kGrowthKib = 64 * 1024;
#else
  constexpr std::size_t kGrowthKib = 8 * 1024;
#endif
  EXPECT_LT(relay_->rss_kib(), rss_before + kGrowthKib) << "relay memory grew from " << rss_before << " KiB";
}

TEST_F(Forwarding, MalformedFramesCloseOnlyTheirOwnTunnel) {
  start_relay();
  auto steady = host("steady");
  ASSERT_TRUE(steady);
  const std::vector<std::pair<std::string, bool>> faults = {
      {std::string("\x21\x00\x00\x00", 4), true},                    // too short for a frame
      {frame_bytes(FrameKind::RequestHead, 7, "{}"), true},          // a kind only the relay sends
      {frame_bytes(static_cast<FrameKind>(0x7E), 7), true},          // no kind at all
      {frame_bytes(FrameKind::Register, 0, register_payload("x", "y")), true},  // registering twice
      {"hello", false},                                              // text
  };
  int n = 0;
  for (const auto& [message, binary] : faults) {
    auto faulty = host("faulty-" + std::to_string(++n));
    ASSERT_TRUE(faulty);
    ASSERT_TRUE(faulty->send(message, binary));
    EXPECT_TRUE(faulty->ends_within(5s)) << message;
  }
  // A response head that would split the client's answer closes the
  // tunnel too, and its client hears that the host went away.
  auto splitter = host("splitter");
  ASSERT_TRUE(splitter);
  BackgroundCurl victim({relay_->url("/h/splitter/x")});
  const auto frames = request_frames(*splitter);
  ASSERT_FALSE(frames.empty());
  ASSERT_TRUE(splitter->send(frame_bytes(FrameKind::ResponseHead, frames.front().request_id,
                                         response_head_payload(200, {{"x", "a\r\nset-cookie: evil=1"}}))));
  EXPECT_TRUE(splitter->ends_within(5s));
  const auto [code, out] = victim.finish();
  EXPECT_THAT(out, HasSubstr("502 Bad Gateway"));
  EXPECT_THAT(out, Not(HasSubstr("evil")));

  BackgroundCurl client({relay_->url("/h/steady/still-here")});
  const auto steady_frames = request_frames(*steady);
  ASSERT_FALSE(steady_frames.empty());
  answer(*steady, steady_frames.front().request_id, 204, HeaderList{}, {});
  EXPECT_THAT(client.finish().second, HasSubstr("HTTP/1.1 204 No Content"));
}

TEST_F(Forwarding, AFramePastItsBoundClosesItsTunnel) {
  start_relay({"--max-frame-bytes", "64KiB", "--max-message-bytes", "1MiB"});
  auto desk = host("desk");
  ASSERT_TRUE(desk);
  RawClient client(relay_->port());
  const std::uint32_t id = request_from(client, *desk, "/h/desk/big");
  // A frame of exactly the bound passes; one byte more, well within the
  // message bound, ends the tunnel and cuts the client's answer.
  const std::string fits(64 * 1024 - 5, 'f');
  answer(*desk, id, 200, {{"content-length", "1000000"}}, {fits}, false);
  EXPECT_THAT(client.receive(100, 5s), HasSubstr("200 OK"));
  // The relay gives up at the frame's header, so the rest of it may not
  // get out.
  (void)desk->send(frame_bytes(FrameKind::ResponseBody, id, fits + "!"));
  EXPECT_TRUE(desk->ends_within(5s));
  bool ended = false;
  const std::string rest = client.receive(std::size_t(1) << 20, 5s, &ended);
  EXPECT_TRUE(ended);
  EXPECT_THAT(rest, Not(HasSubstr("!")));
}

TEST_F(Forwarding, AHostThatStopsAnsweringPingsIsClosed) {
  start_relay({"--ping-interval", "200ms", "--ping-timeout", "1s"});
  auto lively = host("lively");
  auto silent = host("silent", 1);  // reads its REGISTERED, then nothing
  ASSERT_TRUE(lively && silent);
  std::this_thread::sleep_for(2500ms);
  auto gone = curl({relay_->url("/h/silent/x")});
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->status, 404);
  EXPECT_THAT(relay_->log(), HasSubstr("host stopped answering pings; tunnel closed slug=silent"));

  BackgroundCurl client({relay_->url("/h/lively/x")});
  const auto frames = request_frames(*lively);
  ASSERT_FALSE(frames.empty());
  answer(*lively, frames.front().request_id, 204, HeaderList{}, {});
  EXPECT_THAT(client.finish().second, HasSubstr("204 No Content"));
}

TEST_F(Forwarding, RequestsPastALimitAreRefusedBeforeTheHostSeesThem) {
  start_relay({"--max-open-requests", "1", "--max-head-bytes", "2KiB", "--max-body-bytes", "1KiB", "--head-timeout",
               "500ms"});
  auto desk = host("desk");
  ASSERT_TRUE(desk);
  const std::string url = relay_->url("/h/desk/x");

  auto head = curl({"-H", "X-Big: " + std::string(4096, 'h'), url});
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 431);
  auto body = curl({"--data-binary", std::string(2000, 'b'), url});
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->status, 413);
  auto nobody = curl({relay_->url("/h/nobody/x")});
  ASSERT_TRUE(nobody.has_value());
  EXPECT_EQ(nobody->status, 404);
  EXPECT_FALSE(next_frame(*desk, 200ms).has_value()) << "the host saw a refused request";

  // A chunked body past the limit is only found out on the way: the host
  // is told to drop it.
  auto chunked = curl({"-H", "Transfer-Encoding: chunked", "--data-binary", std::string(3000, 'c'), url});
  ASSERT_TRUE(chunked.has_value());
  EXPECT_EQ(chunked->status, 413);
  const auto frames = request_frames(*desk);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().kind, FrameKind::Abort);

  // One open request at a time on this tunnel.
  BackgroundCurl first({url});
  const auto open = request_frames(*desk);
  ASSERT_FALSE(open.empty());
  auto second = curl({url});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, 503);
  answer(*desk, open.front().request_id, 204, HeaderList{}, {});
  EXPECT_THAT(first.finish().second, HasSubstr("204 No Content"));

  // A head that does not come whole in time: the connection is closed.
  RawClient slow(relay_->port());
  slow.send("GET /h/desk/x HTTP/1.1\r\nHost: rel");
  bool ended = false;
  slow.receive(4096, 5s, &ended);
  EXPECT_TRUE(ended);
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::test_support
