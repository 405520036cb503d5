// The tunnel's WebSocket connection on the relay's side, against a host
// written byte by byte (RawTunnelHost): what came behind the upgrade
// request is read as the tunnel's first bytes, and bytes that break the
// framing close the tunnel with the code that names the fault, an answer
// in fragments of any size goes through whole, and what arrived goes on to
// its client while the host's next bytes are awaited.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "relay/tests/raw_client.hpp"
#include "relay/tests/relay_fixture.hpp"
#include "server/relay/frame.hpp"

namespace quillet::test_support {
namespace {
namespace QUILLET_SOURCE_ID {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) out.push_back(static_cast<char>(value));
  return out;
}

std::string register_frame(std::string_view slug) {
  return RawTunnelHost::masked_frame(0x2, frame_bytes(FrameKind::Register, 0, register_payload("Raw Host", std::string(slug))));
}

// The slug REGISTERED grants, or nothing when the relay answers otherwise.
std::optional<std::string> registered_slug(RawTunnelHost& host) {
  auto frame = host.next();
  if (!frame || frame->opcode != 0x2 || frame->payload.size() < 5 ||
      frame->payload[0] != static_cast<char>(FrameKind::Registered)) {
    return std::nullopt;
  }
  const auto payload = nlohmann::json::parse(frame->payload.substr(5), nullptr, false);
  if (!payload.is_object() || !payload.contains("slug")) return std::nullopt;
  return payload.at("slug").get<std::string>();
}

// A client's GET through the host's slug, once it has reached the host
// whole: the request's id, or nothing when it never came.
std::optional<std::uint32_t> requested(int client, const std::string& slug, RawTunnelHost& host) {
  if (!send_all(client, "GET /h/" + slug + "/api/v1/media HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n")) {
    return std::nullopt;
  }
  while (auto frame = host.next()) {
    if (frame->opcode != 0x2) continue;
    const auto request = server::relay::decode_frame(frame->payload);
    if (request && request->kind == FrameKind::RequestEnd) return request->request_id;
  }
  return std::nullopt;
}

class TunnelWire : public RelayTest {};

TEST_F(TunnelWire, ARegisterThatCameWithTheUpgradeRequestIsRead) {
  start_relay({"--register-timeout", "2s"});
  const std::string frame = register_frame("eager");
  const std::pair<const char*, std::size_t> cases[] = {
      {"the whole REGISTER behind the request", frame.size()},
      {"the first byte of its head", 1},
      {"its head and part of its payload", 9},
  };
  for (const auto& [what, with_request] : cases) {
    SCOPED_TRACE(what);
    RawTunnelHost host(relay_->port(), std::string_view(frame).substr(0, with_request));
    const std::string answer = host.answer();
    ASSERT_THAT(answer, StartsWith("HTTP/1.1 101"));
    EXPECT_THAT(answer, HasSubstr(std::string(RawTunnelHost::kAccept)));
    ASSERT_TRUE(host.send(std::string_view(frame).substr(with_request)));
    const auto slug = registered_slug(host);
    ASSERT_TRUE(slug);
    EXPECT_THAT(*slug, StartsWith("eager"));
  }
}

// RFC 6455, section 7.4.1: 1002 for a protocol error, 1009 for a message
// or frame past its bound; a close from the host is checked, then
// answered with its own code.
TEST_F(TunnelWire, TheRelaysCloseCodeNamesWhatTheHostSent) {
  start_relay();
  const std::string key = bytes({0x12, 0x34, 0x56, 0x78});
  struct Case {
    const char* what;
    std::string wire;
    int code;
  };
  const Case cases[] = {
      {"an undefined opcode", bytes({0x83, 0x80}) + key, 1002},
      {"an unmasked frame from the host", bytes({0x82, 0x01, 'x'}), 1002},
      {"a frame of 16 MiB and one byte", bytes({0x82, 0xff, 0, 0, 0, 0, 0x01, 0, 0, 0x01}) + key, 1009},
      {"a 16-bit length holding 5", bytes({0x82, 0xfe, 0, 5}) + key + "hello", 1002},
      {"a 64-bit length holding 200", bytes({0x82, 0xff, 0, 0, 0, 0, 0, 0, 0, 200}) + key + std::string(200, 'a'),
       1002},
      {"a close of one byte", RawTunnelHost::masked_frame(0x8, bytes({0x03})), 1002},
      {"a close with 1005, which is never sent", RawTunnelHost::masked_frame(0x8, bytes({0x03, 0xed})), 1002},
      {"a close with 999", RawTunnelHost::masked_frame(0x8, bytes({0x03, 0xe7})), 1002},
      {"a close whose reason is not UTF-8", RawTunnelHost::masked_frame(0x8, bytes({0x0f, 0xa0, 0xc0, 0xaf})), 1002},
      {"a close of 4000 with a reason", RawTunnelHost::masked_frame(0x8, bytes({0x0f, 0xa0}) + "bye"), 4000},
      {"an empty close", RawTunnelHost::masked_frame(0x8, ""), 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawTunnelHost host(relay_->port());
    ASSERT_THAT(host.answer(), StartsWith("HTTP/1.1 101"));
    ASSERT_TRUE(host.send(register_frame("faulty")));
    ASSERT_TRUE(registered_slug(host));
    ASSERT_TRUE(host.send(c.wire));
    EXPECT_EQ(host.close_code(), c.code);
  }
  // Before REGISTER too: its bound is far below a tunnel's.
  RawTunnelHost host(relay_->port());
  ASSERT_THAT(host.answer(), StartsWith("HTTP/1.1 101"));
  ASSERT_TRUE(host.send(RawTunnelHost::masked_frame(0x2, std::string(100'000, 'r'))));
  EXPECT_EQ(host.close_code(), 1009);
}

// A host may send each tunnel frame as a message in fragments, as small as
// it likes: the frames' headers and heads split across them, a body that
// the relay passes on in several pieces. The client gets the answer whole.
TEST_F(TunnelWire, AnAnswerInFragmentsOfAnySizeReachesItsClientWhole) {
  start_relay();
  RawTunnelHost host(relay_->port());
  ASSERT_THAT(host.answer(), StartsWith("HTTP/1.1 101"));
  ASSERT_TRUE(host.send(register_frame("fragments")));
  const auto slug = registered_slug(host);
  ASSERT_TRUE(slug);
  std::string body(130 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
  for (const std::size_t size : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{4096}, std::size_t{100'000}}) {
    SCOPED_TRACE("fragments of at most " + std::to_string(size) + " bytes");
    const auto client = connect_from("127.0.0.2", relay_->port());
    const auto id = requested(client.get(), *slug, host);
    ASSERT_TRUE(id);
    ASSERT_TRUE(host.send(
        RawTunnelHost::masked_fragments(frame_bytes(FrameKind::ResponseHead, *id,
                                 response_head_payload(200, {{"content-length", std::to_string(body.size())}})),
                     size) +
        RawTunnelHost::masked_fragments(frame_bytes(FrameKind::ResponseBody, *id, body), size) +
        RawTunnelHost::masked_fragments(frame_bytes(FrameKind::ResponseEnd, *id), size)));
    std::string answer;
    for (std::string got; (got = read_some(client.get(), 5s)) != "closed" && !got.empty();) answer += got;
    const auto head_end = answer.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << answer;
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200"));
    EXPECT_TRUE(answer.compare(head_end + 4, std::string::npos, body) == 0)
        << "a body of " << answer.size() - head_end - 4 << " bytes";
  }
}

// What a host sent goes to its client once the relay has handled all that
// arrived, also when the last bytes to come are a ping or pong it takes
// itself, or the first bytes of a frame still on its way: the client does
// not wait for the host's next frame, which may be a keep-alive's time
// away.
TEST_F(TunnelWire, AnAnswerGoesOnWhileTheHostsNextBytesAreAwaited) {
  start_relay();
  const std::pair<const char*, std::string> cases[] = {
      {"a ping behind the answer", RawTunnelHost::masked_frame(0x9, "")},
      {"a pong behind the answer", RawTunnelHost::masked_frame(0xa, "")},
      {"the first bytes of the next frame",
       RawTunnelHost::masked_frame(0x2, frame_bytes(FrameKind::ResponseBody, 7, "next")).substr(0, 3)},
  };
  const std::string first(4096, 'f');
  const std::string last(3000, 'l');
  for (const auto& [what, behind] : cases) {
    SCOPED_TRACE(what);
    RawTunnelHost host(relay_->port());
    ASSERT_THAT(host.answer(), StartsWith("HTTP/1.1 101"));
    ASSERT_TRUE(host.send(register_frame("behind")));
    const auto slug = registered_slug(host);
    ASSERT_TRUE(slug);
    const auto client = connect_from("127.0.0.2", relay_->port());
    const auto id = requested(client.get(), *slug, host);
    ASSERT_TRUE(id);
    // The head and a first piece, which the client reads, so that its
    // session waits for what comes next.
    ASSERT_TRUE(host.send(
        RawTunnelHost::masked_frame(
            0x2, frame_bytes(FrameKind::ResponseHead, *id,
                             response_head_payload(200, {{"content-length", std::to_string(first.size() + last.size())}}))) +
        RawTunnelHost::masked_frame(0x2, frame_bytes(FrameKind::ResponseBody, *id, first))));
    std::string answer;
    while (answer.size() < first.size() || answer.find(first) == std::string::npos) {
      const std::string got = read_some(client.get(), 5s);
      ASSERT_FALSE(got.empty() || got == "closed") << answer;
      answer += got;
    }
    // The rest of the answer, with the bytes behind it in the same write.
    ASSERT_TRUE(host.send(RawTunnelHost::masked_frame(0x2, frame_bytes(FrameKind::ResponseBody, *id, last)) +
                          RawTunnelHost::masked_frame(0x2, frame_bytes(FrameKind::ResponseEnd, *id)) + behind));
    for (std::string got; (got = read_some(client.get(), 5s)) != "closed" && !got.empty();) answer += got;
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200"));
    EXPECT_TRUE(answer.ends_with(first + last)) << "an answer of " << answer.size() << " bytes";
  }
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::test_support
