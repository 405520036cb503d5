// The tunnel's WebSocket connection on the relay's side, against a host
// written byte by byte (RawTunnelHost): what came behind the upgrade
// request is read as the tunnel's first bytes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "relay/tests/raw_client.hpp"
#include "relay/tests/relay_fixture.hpp"

namespace quillet::test_support {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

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

}  // namespace
}  // namespace quillet::test_support
