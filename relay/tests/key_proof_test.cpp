// Keys proven over a challenge: every tunnel's 101 carries a fresh one, a
// host signs it with a key whose private half never leaves it, and so a
// REGISTER that someone saw on a plain ws:// path takes nothing when it is
// sent again. The host's signing here is OpenSSL's own, as any host's
// would be, sharing nothing with the relay's checking.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <cctype>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/file_descriptor.hpp"
#include "relay/tests/keyed_host.hpp"
#include "relay/tests/raw_client.hpp"
#include "relay/tests/relay_fixture.hpp"
#include "tests/support/curl.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/file_contents.hpp"
#include "tests/support/relayed_host_process.hpp"

namespace quillet::test_support {
namespace {
namespace QUILLET_SOURCE_ID {

using ::testing::MatchesRegex;
using ::testing::Not;

constexpr std::string_view kSlug = "study-desk-1a2b3c4d5e6f";
// What the owner's key (SigningKey(0x11)) is granted asking for kSlug.
const std::string kOwnerSlug = std::string(kSlug) + "-cc5gqlek2e2rhfy6";

// REGISTER of a host that proves `key` over `challenge`.
std::string proven_register(const SigningKey& key, const std::string& challenge) {
  return proven_register_payload(key, challenge, std::string(kSlug), "Study Desk");
}

class KeyProof : public RelayTest {
 protected:
  // REGISTER sent as it is on a new tunnel; the slug granted, or nothing
  // when the relay closed the tunnel instead.
  std::optional<std::string> send_register(const std::string& payload, std::unique_ptr<TunnelClient>& client) {
    client = tunnel();
    if (!client || !client->send(frame_bytes(FrameKind::Register, 0, payload))) return std::nullopt;
    auto registered = next_frame(*client);
    if (!registered || registered->kind != FrameKind::Registered) return std::nullopt;
    return nlohmann::json::parse(registered->payload).at("slug").get<std::string>();
  }
  // The owner's REGISTER over the challenge of its own new tunnel.
  std::optional<std::string> prove(const SigningKey& key, std::unique_ptr<TunnelClient>& client,
                                   std::string* sent = nullptr) {
    client = tunnel();
    if (!client) return std::nullopt;
    const std::string payload = proven_register(key, client->upgrade_header(std::string(kChallengeHeader)));
    if (sent) *sent = payload;
    if (!client->send(frame_bytes(FrameKind::Register, 0, payload))) return std::nullopt;
    auto registered = next_frame(*client);
    if (!registered || registered->kind != FrameKind::Registered) return std::nullopt;
    return nlohmann::json::parse(registered->payload).at("slug").get<std::string>();
  }
  // Whether the public reaches the owner's probe at its slug.
  bool owner_answers() {
    auto answer = curl({relay_->url("/h/" + kOwnerSlug + "/probe")});
    return answer && answer->status == 200;
  }
};

TEST_F(KeyProof, EveryTunnelIsAskedAFreshChallenge) {
  start_relay();
  auto first = tunnel();
  auto second = tunnel();
  ASSERT_TRUE(first && second);
  const std::string one = first->upgrade_header(std::string(kChallengeHeader));
  const std::string two = second->upgrade_header(std::string(kChallengeHeader));
  EXPECT_THAT(one, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_THAT(two, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_NE(one, two);
}

// Someone on the path saw the owner's REGISTER. Sent again, whole or
// without its proof (and so keyless), while the owner is connected or after
// it dropped, it takes neither the slug nor the owner's tunnel; the owner,
// signing the next challenge, comes back at its slug.
TEST_F(KeyProof, AReplayedRegisterDoesNotTakeTheSlug) {
  start_relay();
  const SigningKey owner_key(0x11);
  std::unique_ptr<TunnelClient> owner;
  std::string seen;
  ASSERT_EQ(prove(owner_key, owner, &seen), kOwnerSlug);
  std::optional<ProbeHost> probe;
  probe.emplace(*owner);
  ASSERT_TRUE(owner_answers());
  EXPECT_THAT(relay_->log(), ::testing::HasSubstr("key=proven"));

  auto without_proof = nlohmann::json::parse(seen);
  without_proof.erase("signing_key");
  without_proof.erase("signature");
  for (const bool owner_connected : {true, false}) {
    SCOPED_TRACE(owner_connected ? "the owner is connected" : "the owner dropped");
    std::unique_ptr<TunnelClient> replay;
    EXPECT_EQ(send_register(seen, replay), std::nullopt);
    std::unique_ptr<TunnelClient> stripped;
    EXPECT_THAT(send_register(without_proof.dump(), stripped).value_or(""), Not(kOwnerSlug));
    if (owner_connected) {
      EXPECT_TRUE(owner_answers()) << "a replay took the owner's tunnel";
      probe.reset();
      owner->drop();
      ASSERT_TRUE(eventually([&] { return relay_->log().find("tunnel closed") != std::string::npos; }));
    }
  }
  EXPECT_EQ(prove(owner_key, owner), kOwnerSlug);
}

TEST_F(KeyProof, AProofThatDoesNotHoldIsRefused) {
  start_relay();
  const SigningKey key(0x22);
  const SigningKey other(0x33);
  auto payload_for = [&](TunnelClient& client, const auto& change) {
    auto message = nlohmann::json::parse(proven_register(key, client.upgrade_header(std::string(kChallengeHeader))));
    change(message);
    return message.dump();
  };
  using Json = nlohmann::json;
  const std::vector<std::pair<std::string, std::function<void(Json&)>>> cases = {
      {"a signature without its key", [](Json& m) { m.erase("signing_key"); }},
      {"a key without its signature", [](Json& m) { m.erase("signature"); }},
      {"another key's signature", [&](Json& m) { m["signing_key"] = other.public_hex(); }},
      {"a signature of another challenge", [&](Json& m) { m["signature"] = key.sign(std::string(kChallengeSigned) + "x"); }},
      {"upper-case digits", [](Json& m) {
         std::string upper = m["signing_key"];
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         m["signing_key"] = upper;
       }},
      {"a key too short", [](Json& m) { m["signing_key"] = std::string(m["signing_key"]).substr(2); }},
  };
  for (const auto& [what, change] : cases) {
    SCOPED_TRACE(what);
    auto host = tunnel();
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->send(frame_bytes(FrameKind::Register, 0, payload_for(*host, change))));
    EXPECT_EQ(next_frame(*host), std::nullopt);
    const auto close = host->close_frame();
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->code, 1008);
  }
  // Unchanged, the proof holds.
  auto host = tunnel();
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->send(frame_bytes(FrameKind::Register, 0, payload_for(*host, [](Json&) {}))));
  auto registered = next_frame(*host);
  ASSERT_TRUE(registered.has_value());
  EXPECT_EQ(registered->kind, FrameKind::Registered);
}

// A plain TCP hop between a host and the relay that keeps every byte the
// host sends: someone on the host's ws:// path.
class Eavesdropper {
 public:
  explicit Eavesdropper(std::uint16_t relay_port) : relay_port_(relay_port) {
    listener_ = core::FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Eavesdropper() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // The upgrade request and the first WebSocket frame the host sent, as
  // they went over the wire (masked).
  std::pair<std::string, std::string> first_request_and_frame() const {
    std::lock_guard lock(mutex_);
    const auto end = heard_.find("\r\n\r\n");
    if (end == std::string::npos) return {};
    const std::string_view frames = std::string_view(heard_).substr(end + 4);
    if (frames.size() < 2) return {};
    std::size_t length = static_cast<unsigned char>(frames[1]) & 0x7F;
    std::size_t head = 2;
    if (length >= 126) {
      const std::size_t bytes = length == 126 ? 2 : 8;
      if (frames.size() < head + bytes) return {};
      length = 0;
      for (std::size_t i = 0; i < bytes; ++i) length = length << 8 | static_cast<unsigned char>(frames[head + i]);
      head += bytes;
    }
    head += 4;  // the mask key
    if (frames.size() < head + length) return {};
    return {heard_.substr(0, end + 4), std::string(frames.substr(0, head + length))};
  }

 private:
  void run() {
    pollfd waiting{listener_.get(), POLLIN, 0};
    while (!stop_ && ::poll(&waiting, 1, 50) <= 0) {
    }
    if (stop_) return;
    core::FileDescriptor host(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    core::FileDescriptor relay = connect_from("127.0.0.1", relay_port_);
    pollfd ends[2] = {{host.get(), POLLIN, 0}, {relay.get(), POLLIN, 0}};
    char buffer[16384];
    while (!stop_) {
      if (::poll(ends, 2, 50) <= 0) continue;
      for (int from = 0; from < 2; ++from) {
        if ((ends[from].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t got = ::recv(ends[from].fd, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        if (from == 0) {
          std::lock_guard lock(mutex_);
          heard_.append(buffer, static_cast<std::size_t>(got));
        }
        if (!send_all(ends[1 - from].fd, std::string_view(buffer, static_cast<std::size_t>(got)))) return;
      }
    }
  }

  std::uint16_t relay_port_;
  std::uint16_t port_ = 0;
  core::FileDescriptor listener_;
  mutable std::mutex mutex_;
  std::string heard_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The payload of one whole frame as a client writes it (masked).
std::string unmasked_payload(std::string_view frame) {
  const std::size_t length = static_cast<unsigned char>(frame.at(1)) & 0x7F;
  const std::size_t key_at = 2 + (length == 126 ? 2 : length == 127 ? 8 : 0);
  const std::string_view key = frame.substr(key_at, 4);
  std::string payload(frame.substr(key_at + 4));
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
  return payload;
}

// The desktop's own host registers through the eavesdropper. What was
// heard proves the host's key and holds no bare key that would prove it
// again. Sent again, the upgrade and the REGISTER, on a connection of its
// own: the relay closes it (1008) without a REGISTERED, and the host keeps
// its tunnel and its slug, which carries its key's fingerprint.
TEST_F(KeyProof, TheHostsOwnRegisterHeardOnItsPathTakesNothing) {
  start_relay();
  Eavesdropper path(relay_->port());
  write_file(dir_.path() / "remote" / "notes.txt", "notes");
  const RelayedHostOptions options{"ws://127.0.0.1:" + std::to_string(path.port()),
                                   {{"Remote", dir_.path() / "remote"}},
                                   {},
                                   std::nullopt};
  auto host = RelayedHostProcess::start(QUILLET_COMMAND_FIXTURE, options, dir_.path());
  ASSERT_TRUE(host.has_value()) << host.error();
  EXPECT_THAT(relay_->log(), ::testing::HasSubstr("key=proven"));

  const auto [request, frame] = path.first_request_and_frame();
  ASSERT_THAT(request, ::testing::StartsWith("GET /__tunnel HTTP/1.1"));
  ASSERT_FALSE(frame.empty());
  const auto heard = nlohmann::json::parse(unmasked_payload(frame).substr(5), nullptr, false);
  ASSERT_TRUE(heard.is_object());
  EXPECT_TRUE(heard.contains("signing_key"));
  EXPECT_FALSE(heard.contains("host_key")) << heard.dump();
  EXPECT_THAT(host->public_url(), MatchesRegex(".*/h/[a-z0-9-]+-[a-z2-7]{16}"));
  // An upgrade like the heard one (they differ in their key, which the
  // relay does not remember), and the heard REGISTER right behind it.
  RawTunnelHost replay(relay_->port(), frame);
  ASSERT_THAT(replay.answer(), ::testing::HasSubstr("101"));
  const auto answer = replay.next();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->opcode, 0x8) << "the relay answered the heard REGISTER";
  EXPECT_EQ(static_cast<unsigned char>(answer->payload.at(0)) << 8 | static_cast<unsigned char>(answer->payload.at(1)),
            1008);
  auto info = curl({host->public_url() + "/api/v1/info"});
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->status, 200);
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::test_support
