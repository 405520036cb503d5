// Registration against the independent Node relay: the upgrade, REGISTER,
// the wait for REGISTERED and every way it fails.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/relay/host_key.hpp"
#include "server/relay/registration.hpp"
#include "server/relay/texts.hpp"
#include "tests/support/relay_peer.hpp"
#include "tests/support/relay_runtime.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::server::relay {
namespace {
namespace QUILLET_SOURCE_ID {

using test_support::RelayPeer;
using test_support::RelayRuntime;
using test_support::ScopedEnv;
using test_support::TestCertificates;
using test_support::wait_frame;
using test_support::make_test_certificates;

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The kind byte of REGISTERED, as the peer's commands take plain numbers.
constexpr std::uint8_t kRegistered = 0x02;

// A port on 127.0.0.1 that nothing listens on (bound, then released).
std::uint16_t refused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0 and bind picks a free port; getsockname then reads back which one it
  // was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Socket addresses hold the address and port in network byte order, hence htonl here and ntohs
  // on the way out.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Gives each test a relay peer of its own, without TLS because start gets no certificates, and a
// runtime to connect from. gtest builds a new fixture for each test, so modes set on one peer do
// not reach the next test.
class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = RelayPeer::start(std::nullopt, dir_.path() / "peer.log");
    // A fatal failure in SetUp keeps the test body from running, so the tests can use peer_
    // without checking it.
    ASSERT_TRUE(started) << started.error();
    peer_.emplace(std::move(*started));
  }

  // The relay answers REGISTER itself from here on.
  void manual() { ASSERT_TRUE(peer_->command({{"cmd", "register"}, {"mode", "manual"}})); }

  // Declared first and so destroyed last: the peer logs into this directory and must be gone
  // before it is.
  test_support::TempDir dir_;
  // Optional because a peer comes only from start, which can fail and runs in SetUp, after the
  // fixture is built.
  std::optional<RelayPeer> peer_;
  RelayRuntime runtime_;
};

TEST_F(Registration, SendsExactlyTheFiveHeadersAndTheRegisterBytes) {
  ASSERT_TRUE(peer_->command({{"cmd", "register"}, {"mode", "auto"}, {"public_url", "https://office.relay.test"}}));
  // The quotes in the host name make the payload check below cover JSON escaping too.
  auto registered = runtime_.connect(peer_->ws_url(), "Office \"PC\"", "office-pc-abc");
  ASSERT_TRUE(registered) << registered.error().text;
  EXPECT_EQ(registered->public_url, "https://office.relay.test");

  const auto upgrade = peer_->wait_for("upgrade");
  ASSERT_TRUE(upgrade);
  EXPECT_EQ(upgrade->at("path"), "/__tunnel");
  const auto& headers = upgrade->at("headers");
  // The count matters beside the names: the map below would hide a repeated header, and a sixth
  // one would not be looked up.
  ASSERT_EQ(headers.size(), 5u) << headers.dump();
  std::map<std::string, std::string> by_name;
  for (const auto& pair : headers) by_name[pair[0].get<std::string>()] = pair[1].get<std::string>();
  // A header that is missing reads as an empty string from the map and fails its comparison.
  EXPECT_EQ(by_name["Host"], "127.0.0.1:" + std::to_string(peer_->ws_port()));
  EXPECT_EQ(by_name["Connection"], "Upgrade");
  EXPECT_EQ(by_name["Upgrade"], "websocket");
  EXPECT_EQ(by_name["Sec-WebSocket-Version"], "13");
  // The key is a new nonce for each handshake, so its value cannot be pinned, only its decoded
  // length of 16 bytes.
  EXPECT_EQ(RelayPeer::unbase64(by_name["Sec-WebSocket-Key"]).size(), 16u);

  const auto register_frame = wait_frame(*peer_, 0x01);
  ASSERT_TRUE(register_frame);
  // The length of 5 is given because the string would otherwise stop at the first NUL, after the
  // kind byte. The four zero bytes are request id 0.
  EXPECT_EQ(RelayPeer::unbase64(register_frame->at("raw").get<std::string>()),
            std::string("\x01\x00\x00\x00\x00", 5) +
                R"({"host_name":"Office \"PC\"","desired_slug":"office-pc-abc","version":1})");
}

TEST_F(Registration, IgnoresNoiseBeforeRegistered) {
  // In manual mode the test sends REGISTERED itself, which leaves room to put other messages in
  // front of it.
  manual();
  // A default std::expected holds a value, so this says nothing about the attempt until the thread
  // has been joined.
  std::expected<RegisteredTunnel, ConnectFailure> registered;
  // connect blocks until registration succeeds or fails, so it runs on a thread while the test
  // plays the relay.
  std::thread attempt([&] { registered = runtime_.connect(peer_->ws_url()); });
  // Seeing REGISTER first proves that the upgrade is done and the client is now waiting for the
  // answer.
  ASSERT_TRUE(wait_frame(*peer_, 0x01));
  ASSERT_TRUE(peer_->command({{"cmd", "text"}, {"text", "hello"}}));
  ASSERT_TRUE(peer_->command({{"cmd", "ping"}}));
  // Four bytes are one short of a frame head. Though the first is the kind of REGISTERED, the
  // message is skipped as no frame and not taken for a bad registration.
  ASSERT_TRUE(peer_->command({{"cmd", "raw"}, {"data", RelayPeer::base64(std::string("\x02\x00\x00\x00", 4))}}));
  // A request before registration is dropped like the unknown kind after it; neither ends the
  // attempt.
  ASSERT_TRUE(peer_->send_frame(0x10, 1, R"({"method":"GET","path":"/","headers":[]})"));
  ASSERT_TRUE(peer_->send_frame(0x7e, 1, "?"));
  // The request id of 77 and the unknown member x must not matter: kind and payload decide.
  ASSERT_TRUE(peer_->send_frame(kRegistered, 77, R"({"slug":"s","public_url":"https://late.test","x":[1]})"));
  attempt.join();
  ASSERT_TRUE(registered) << registered.error().text;
  EXPECT_EQ(registered->public_url, "https://late.test");
}

// A relay may send frames right behind its 101, in the same TCP segment:
// a ping as soon as the connection opens. Beast's read of the answer may
// take them in, whole or cut; either way they are read, answered, and
// registration goes on.
TEST_F(Registration, FramesThatCameWithThe101AreReadAndAnswered) {
  // 0x89 is a final ping frame and 0x05 an unmasked payload of five bytes, seven bytes in all. The
  // cuts fall after "e", leaving "arly", and between the two head bytes.
  const std::string ping = std::string("\x89\x05", 2) + "early";
  struct Case {
    const char* what;
    std::string with_101;            // in the same write as the 101
    std::string before_registered;   // once REGISTER has come
  };
  const Case cases[] = {
      {"a ping in the same write as the 101", ping, ""},
      {"a ping cut across the 101", ping.substr(0, 3), ping.substr(3)},
      {"a ping's head cut after its first byte", ping.substr(0, 1), ping.substr(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The bytes travel in base64 because commands are JSON, and a lone 0x89 is not valid UTF-8.
    ASSERT_TRUE(peer_->command({{"cmd", "upgrade"}, {"mode", "accept"}, {"after_101", RelayPeer::base64(c.with_101)}}));
    // The rest is sent only after REGISTER, which the client sends once it has read the 101. The
    // two parts therefore cannot arrive in one read, and the client has to keep the first.
    ASSERT_TRUE(peer_->command({{"cmd", "register"}, {"mode", "auto"}, {"before", RelayPeer::base64(c.before_registered)}}));
    auto registered = runtime_.connect(peer_->ws_url());
    ASSERT_TRUE(registered) << registered.error().text;
    EXPECT_TRUE(peer_->wait_for("pong")) << "the early ping went unanswered";
  }
}

TEST_F(Registration, AcceptsEveryValidRegisteredPayload) {
  // The array form gives slug first, then public_url. An empty URL is valid, and so are white
  // space around the value and an unknown member that is null.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"public_url":"https://a.test","slug":"a"})", "https://a.test"},
      {R"(["a","https://array.test"])", "https://array.test"},
      {R"({"slug":"a","public_url":""})", ""},
      {" {\"slug\":\"a\",\"public_url\":\"u\",\"extra\":null} \n", "u"},
  };
  for (const auto& [payload, url] : cases) {
    SCOPED_TRACE(payload);
    const auto parsed = parse_registered(payload);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->public_url, url);
  }
}

// "sets_client_address" is a member beyond the two of REGISTERED: only
// `true` is the relay's word, and nothing else in it makes the payload
// invalid.
TEST_F(Registration, OnlyTrueSaysTheRelaySetsTheClientAddress) {
  // Even a repeated sets_client_address only counts as not true, whereas a repeated slug makes the
  // whole payload invalid. The array form has no place for the member and so reads as false.
  const std::pair<const char*, bool> cases[] = {
      {R"({"slug":"a","public_url":"u","sets_client_address":true})", true},
      {R"({"slug":"a","public_url":"u"})", false},
      {R"({"slug":"a","public_url":"u","sets_client_address":false})", false},
      {R"({"slug":"a","public_url":"u","sets_client_address":"yes"})", false},
      {R"({"slug":"a","public_url":"u","sets_client_address":1})", false},
      {R"({"slug":"a","public_url":"u","sets_client_address":null})", false},
      {R"({"slug":"a","public_url":"u","sets_client_address":{"true":true}})", false},
      {R"({"sets_client_address":[true],"slug":"a","public_url":"u"})", false},
      {R"({"slug":"a","public_url":"u","sets_client_address":"x","sets_client_address":"y"})", false},
      {R"(["a","u"])", false},
  };
  for (const auto& [payload, sets] : cases) {
    SCOPED_TRACE(payload);
    const auto parsed = parse_registered(payload);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->public_url, "u");
    EXPECT_EQ(parsed->sets_client_address, sets);
  }

  // And from a relay, on the wire.
  manual();
  // Index 3 is the "yes" payload and index 0 the true one, so the flag is seen both ways through a
  // real connection.
  for (const auto& [payload, sets] : {cases[3], cases[0]}) {
    SCOPED_TRACE(payload);
    std::expected<RegisteredTunnel, ConnectFailure> registered;
    std::thread attempt([&] { registered = runtime_.connect(peer_->ws_url()); });
    ASSERT_TRUE(wait_frame(*peer_, 0x01));
    ASSERT_TRUE(peer_->send_frame(kRegistered, 0, payload));
    attempt.join();
    ASSERT_TRUE(registered) << registered.error().text;
    EXPECT_EQ(registered->public_url, "u");
    EXPECT_EQ(registered->sets_client_address, sets);
  }
}

TEST_F(Registration, FailsAtTheFirstBadRegisteredPayload) {
  manual();
  // These break the rules in turn: a missing member, a repeated one, a wrong type, text after the
  // value, no text at all and an array that is too short.
  const char* bad[] = {
      R"({"slug":"a"})",
      R"({"slug":"a","slug":"b","public_url":"u"})",
      R"({"slug":1,"public_url":"u"})",
      R"({"slug":"a","public_url":"u"} x)",
      "",
      R"(["a"])",
  };
  for (const char* payload : bad) {
    SCOPED_TRACE(payload);
    std::expected<RegisteredTunnel, ConnectFailure> registered;
    std::thread attempt([&] { registered = runtime_.connect(peer_->ws_url()); });
    ASSERT_TRUE(wait_frame(*peer_, 0x01));
    // Unlike the four-byte message among the noise, this is a whole frame of the right kind, so
    // its bad payload ends the attempt instead of being skipped.
    ASSERT_TRUE(peer_->send_frame(kRegistered, 0, payload));
    // A valid one right behind it is not waited for (the host may have
    // dropped the connection before it is sent).
    (void)peer_->send_frame(kRegistered, 0, R"({"slug":"a","public_url":"u"})");
    attempt.join();
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error().text, texts::kBadRegistration);
    // The failure has to come from the payload and not from the deadline, which has a flag and a
    // text of its own.
    EXPECT_FALSE(registered.error().timed_out);
  }
}

TEST_F(Registration, BoundsEachFrameAtSixteenMebibytes) {
  manual();
  constexpr std::size_t kMiB = 1024 * 1024;
  // Kind 0x7e is unknown to the client, so a filler that fits is read and dropped, and only its
  // size can matter. The fragments share one message.
  const auto filler = [&](std::size_t size, int fragments) {
    return peer_->command({{"cmd", "filler"}, {"kind", 0x7e}, {"id", 1}, {"size", size}, {"fragments", fragments}});
  };
  {
    // 17 MiB in two frames: within both bounds, skipped as noise.
    std::expected<RegisteredTunnel, ConnectFailure> registered;
    // The block keeps this attempt and its result apart from the second pair of the same names
    // below.
    std::thread attempt([&] { registered = runtime_.connect(peer_->ws_url()); });
    ASSERT_TRUE(wait_frame(*peer_, 0x01));
    ASSERT_TRUE(filler(17 * kMiB, 2));
    ASSERT_TRUE(peer_->send_frame(kRegistered, 0, R"({"slug":"s","public_url":"u"})"));
    attempt.join();
    ASSERT_TRUE(registered) << registered.error().text;
  }
  // One frame of 16 MiB and its five header bytes, far below the message
  // bound.
  std::expected<RegisteredTunnel, ConnectFailure> registered;
  std::thread attempt([&] { registered = runtime_.connect(peer_->ws_url()); });
  ASSERT_TRUE(wait_frame(*peer_, 0x01));
  // With the head this makes 16 * 1048576 + 5 = 16777221 bytes in one frame, five over the bound.
  // The 17 MiB above passed because no single frame of it was that large.
  ASSERT_TRUE(filler(16 * kMiB, 1));
  // No REGISTERED is sent here: the size error alone has to end the attempt.
  attempt.join();
  ASSERT_FALSE(registered);
  EXPECT_THAT(registered.error().text, StartsWith("relay error: Space limit exceeded: "));
}

TEST_F(Registration, RelayThatClosesFirst) {
  manual();
  // However the peer ends the connection before REGISTERED, the user gets the same text; without a
  // reason from the relay nothing is added to it.
  for (const char* how : {"close", "terminate", "close-and-drop"}) {
    SCOPED_TRACE(how);
    std::expected<RegisteredTunnel, ConnectFailure> registered;
    std::thread attempt([&] { registered = runtime_.connect(peer_->ws_url()); });
    ASSERT_TRUE(wait_frame(*peer_, 0x01));
    ASSERT_TRUE(peer_->command({{"cmd", how}}));
    attempt.join();
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error().text, texts::kClosedBeforeRegistering);
  }
}

// The relay's reason for closing is what tells the user what to do (a
// relay with no room for another host says to try again later): it follows
// the text, with control characters made spaces.
TEST_F(Registration, AReasonTheRelayClosesWithIsShown) {
  manual();
  // The reason follows a colon and a space. A line feed in it becomes a space, so the text stays
  // on one line, and an empty reason leaves out the colon as well.
  const std::pair<std::string, std::string> cases[] = {
      {"this relay cannot keep another host's public address now; try again later",
       "relay closed before registering: this relay cannot keep another host's public address now; try again later"},
      {"two\nlines", "relay closed before registering: two lines"},
      {"", "relay closed before registering"},
  };
  for (const auto& [reason, text] : cases) {
    SCOPED_TRACE(reason);
    std::expected<RegisteredTunnel, ConnectFailure> registered;
    std::thread attempt([&] { registered = runtime_.connect(peer_->ws_url()); });
    ASSERT_TRUE(wait_frame(*peer_, 0x01));
    // 1013 is the registered close code for "try again later"; the expected texts carry the reason
    // but not the code.
    ASSERT_TRUE(peer_->command({{"cmd", "close"}, {"code", 1013}, {"reason", reason}}));
    attempt.join();
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error().text, text);
  }
}

// With a secret, a host proves a signing key over the challenge of a
// relay's 101 (the peer checks the signature with Node's own Ed25519), and
// sends nothing else: its bare key, which anyone on the path could send
// again, goes only to a relay that sends no challenge, or something that
// is none, and then alone, as REGISTER always was.
TEST_F(Registration, ProvesItsSigningKeyOverTheRelaysChallenge) {
  HostSecret secret{};
  // A fixed secret, so that the keys derived from it can be worked out again below and compared.
  secret.fill(std::byte{0x5a});
  // The keys depend on the relay's address as well as on the secret, so the same string must go to
  // connect and to the key functions.
  const std::string url = peer_->ws_url();
  // Registers once with the given challenge, or none, and returns the REGISTER the peer saw. It
  // uses EXPECT because gtest's ASSERT returns without a value, which a lambda that returns one
  // cannot do.
  auto register_over = [&](const std::optional<std::string>& challenge) {
    nlohmann::json upgrade{{"cmd", "upgrade"}, {"mode", "accept"}};
    if (challenge) upgrade["challenge"] = *challenge;
    EXPECT_TRUE(peer_->command(upgrade));
    auto registered = runtime_.connect(url, "Office PC", "office-pc-abc", test_support::kLongerThanAnyTest, secret);
    EXPECT_TRUE(registered) << registered.error().text;
    auto frame = wait_frame(*peer_, 0x01);
    EXPECT_TRUE(frame);
    // An empty object takes the place of a frame that did not come, so the caller's check of
    // "proof" finds no "valid" in it.
    return frame.value_or(RelayPeer::Event::object());
  };
  const std::string challenge(64, 'c');
  const auto proven = register_over(challenge);
  EXPECT_EQ(proven.value("proof", ""), "valid");
  // ordered_json keeps the members as they were sent, while plain json would sort them and hide a
  // change of order.
  const auto message = nlohmann::ordered_json::parse(RelayPeer::payload(proven));
  std::vector<std::string> members;
  for (const auto& [name, value] : message.items()) members.push_back(name);
  // The exact list also shows that host_key is not sent next to the proof.
  EXPECT_THAT(members, ::testing::ElementsAre("host_name", "desired_slug", "version", "signing_key", "signature"));
  EXPECT_EQ(message.at("signing_key"), relay_signing_key(secret, url).value_or(""));
  // 64 hex digits are the 32 bytes of an Ed25519 public key.
  EXPECT_THAT(message.at("signing_key").get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{64}"));
  // The signing key must differ from the bare key, or sending it would give the bare key away.
  EXPECT_NE(message.at("signing_key"), relay_host_key(secret, url).value_or(""));
  // Another challenge, another signature by the same key; another relay,
  // another key.
  const auto again = register_over(std::string(64, 'd'));
  EXPECT_EQ(again.value("proof", ""), "valid");
  const auto second = nlohmann::json::parse(RelayPeer::payload(again));
  EXPECT_EQ(second.at("signing_key"), message.at("signing_key"));
  EXPECT_NE(second.at("signature"), message.at("signature"));
  EXPECT_NE(relay_signing_key(secret, "wss://other.relay.test"), relay_signing_key(secret, url));
  EXPECT_EQ(second.count("host_key"), 0u);

  // The challenge of 64 characters above was taken; five characters are too few and 257 too many,
  // and both count as no challenge.
  for (const std::optional<std::string>& none : {std::optional<std::string>(), std::optional<std::string>("short"),
                                                  std::optional<std::string>(std::string(257, 'c'))}) {
    SCOPED_TRACE(none.value_or("(no challenge)"));
    const auto plain = register_over(none);
    // Comparing the whole object also rules out a signing_key or signature. Member order does not
    // matter here, as plain json sorts both sides.
    EXPECT_EQ(nlohmann::json::parse(RelayPeer::payload(plain)),
              (nlohmann::json{{"host_name", "Office PC"},
                              {"desired_slug", "office-pc-abc"},
                              {"version", 1},
                              {"host_key", relay_host_key(secret, url).value_or("")}}));
  }
}

TEST_F(Registration, AnswersOtherThan101NameTheMisroutedEndpoint) {
  const std::pair<const char*, const char*> cases[] = {{"404", "404 Not Found"}, {"200", "200 OK"}};
  for (const auto& [mode, status] : cases) {
    // The peer answers the upgrade with this plain HTTP status, and the client puts the code and
    // its reason into the text.
    ASSERT_TRUE(peer_->command({{"cmd", "upgrade"}, {"mode", mode}}));
    auto registered = runtime_.connect(peer_->ws_url());
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error().text,
              std::string("relay endpoint returned HTTP ") + status +
                  " (expected a WebSocket upgrade) \u2014 `/__tunnel` is routed to the wrong service");
  }
  // A code without a known reason still gives a full text, with a placeholder after the number.
  EXPECT_EQ(status_with_reason(299), "299 <unknown status code>");
}

TEST_F(Registration, ConnectionFailuresKeepTheClientsText) {
  // Only the first address below gets as far as this answer; the others fail before an upgrade is
  // answered.
  ASSERT_TRUE(peer_->command({{"cmd", "upgrade"}, {"mode", "bad-accept"}}));
  const std::string refused = "ws://127.0.0.1:" + std::to_string(refused_port());
  const std::string open_port = "127.0.0.1:" + std::to_string(peer_->ws_port());
  // The ftp cases show the order of the checks. Without a port, the unknown scheme fails at once.
  // With one, the connection is tried first: the open port leads to the scheme error, the refused
  // port to "Connection refused". "ftp" + refused.substr(2) swaps the "ws" in front of the same
  // address and port.
  const std::pair<std::string, std::string> cases[] = {
      {peer_->ws_url(), "relay connect failed: WebSocket protocol error: "},
      {"ftp://h/", "relay connect failed: URL error: URL scheme not supported"},
      {"ftp://" + open_port, "relay connect failed: URL error: URL scheme not supported"},
      {"ws:relay", "relay connect failed: URL error: No host name in the URL"},
      {"ws://:80", "relay connect failed: URL error: URL contains empty host name"},
      {"ws://a b", "relay connect failed: URL error: the URL does not parse"},
      {refused, "relay connect failed: IO error: Connection refused"},
      {"ftp" + refused.substr(2), "relay connect failed: IO error: Connection refused"},
      // An IPv6 literal is used without its brackets (refused, or no IPv6 here).
      {"ws://[::1]:" + refused.substr(refused.rfind(':') + 1), "relay connect failed: IO error: "},
  };
  for (const auto& [address, text] : cases) {
    SCOPED_TRACE(address);
    auto registered = runtime_.connect(address);
    ASSERT_FALSE(registered);
    // Some texts go on with detail that is not pinned here, such as the kind of protocol error or
    // what the system says about IPv6.
    EXPECT_THAT(registered.error().text, StartsWith(text));
    EXPECT_FALSE(registered.error().timed_out);
  }
}

TEST_F(Registration, PathOfTheAddressStaysBeforeTheTunnelPath) {
  // All three slashes at the end go before "/__tunnel" is added, so the path has no empty
  // segments.
  ASSERT_TRUE(runtime_.connect(peer_->ws_url("/base///")));
  const auto upgrade = peer_->wait_for("upgrade");
  ASSERT_TRUE(upgrade);
  EXPECT_EQ(upgrade->at("path"), "/base/__tunnel");
}

// The deadline is the attempt's one timer, and the relay here never ends a
// step: a step it did not bound would not return.
TEST_F(Registration, DeadlineEndsEveryStep) {
  // A relay that never answers the upgrade, then one that never registers.
  ASSERT_TRUE(peer_->command({{"cmd", "upgrade"}, {"mode", "stall"}}));
  // Round 0 meets the stalled upgrade. Its last lines then switch the peer to accept and manual,
  // so round 1 gets its 101 and waits for a REGISTERED that is not sent.
  for (int step = 0; step < 2; ++step) {
    SCOPED_TRACE(step);
    const auto started = std::chrono::steady_clock::now();
    auto registered = runtime_.connect(peer_->ws_url(), "h", "s", 300ms);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(registered);
    EXPECT_TRUE(registered.error().timed_out);
    // Both steps give the same text, so the user is not told which of them ran out of time.
    EXPECT_EQ(registered.error().text, texts::kTimedOut);
    // Only the lower bound is checked, since a busy machine may add any amount of time on top.
    EXPECT_GE(took, 300ms);
    ASSERT_TRUE(peer_->command({{"cmd", "upgrade"}, {"mode", "accept"}}));
    manual();
  }
  // The dropped connection is closed without a closing handshake.
  const auto closed = peer_->wait_for("close");
  ASSERT_TRUE(closed);
  // 1006 is not sent on the wire: a WebSocket end reports it when the connection went away without
  // a close frame.
  EXPECT_EQ(closed->at("code"), 1006);
}

// The same setup as Registration, but the peer gets certificates made for this test and so speaks
// TLS. They are kept in the fixture because a test needs the path of the CA file.
class TlsRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    // The certificates must exist before the peer starts, as it is given them at start.
    auto certificates = test_support::make_test_certificates(dir_.path());
    ASSERT_TRUE(certificates) << certificates.error();
    certificates_ = *certificates;
    auto started = RelayPeer::start(certificates_, dir_.path() / "peer.log");
    ASSERT_TRUE(started) << started.error();
    peer_.emplace(std::move(*started));
  }

  // Holds the certificates and the log, and outlives the peer because members are destroyed in
  // reverse order.
  test_support::TempDir dir_;
  test_support::TestCertificates certificates_;
  std::optional<RelayPeer> peer_;
  RelayRuntime runtime_;
};

TEST_F(TlsRegistration, VerifiesAgainstTheCaStoreAndSendsSniForNamesOnly) {
  // OpenSSL takes its default CA file from this variable. It has to be set before connect, and the
  // guard has to live until the last attempt is over.
  ScopedEnv trust("SSL_CERT_FILE", certificates_.ca_cert.string());
  const std::string port = std::to_string(peer_->ws_port());
  // SNI carries host names only, so for the IP address the peer must see none, which is null here.
  // Both attempts must succeed, so the certificate has to hold for the name and for the address.
  const std::pair<std::string, nlohmann::json> cases[] = {
      {"wss://localhost:" + port, "localhost"},
      {"wss://127.0.0.1:" + port, nullptr},
  };
  for (const auto& [address, servername] : cases) {
    SCOPED_TRACE(address);
    auto registered = runtime_.connect(address);
    ASSERT_TRUE(registered) << registered.error().text;
    const auto upgrade = peer_->wait_for("upgrade");
    ASSERT_TRUE(upgrade);
    EXPECT_EQ(upgrade->at("servername"), servername);
  }
}

TEST_F(TlsRegistration, RefusesAnUntrustedCertificate) {
  // A store that holds some other CA: the peer's certificate is not trusted.
  test_support::TempDir other;
  // A second CA made on its own: the store is readable and holds a certificate, so the failure
  // comes from trust and not from a missing file.
  auto elsewhere = test_support::make_test_certificates(other.path());
  ASSERT_TRUE(elsewhere);
  ScopedEnv trust("SSL_CERT_FILE", elsewhere->ca_cert.string());
  auto registered = runtime_.connect(peer_->ws_url());
  ASSERT_FALSE(registered);
  EXPECT_THAT(registered.error().text, StartsWith("relay connect failed: TLS error: "));
  // Only this word is looked for, because the rest of the sentence is the TLS library's own
  // wording.
  EXPECT_THAT(registered.error().text, HasSubstr("certificate"));
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server::relay
