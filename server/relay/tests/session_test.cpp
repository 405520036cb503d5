// Remote access as a whole: an attempt with a runtime of its own against the
// independent Node relay, and the sharing server used through the relay's
// public front with curl: pairing, listing, downloads, ranges, uploads,
// events, the routes the tunnel hides, and the tunnel's bounds. Every timer
// of an attempt is longer than the tests run but the one a test is about, so
// that what ends each wait is what the test names.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "core/log.hpp"
#include "server/relay/relay_address.hpp"
#include "server/relay/remote_connection.hpp"
#include "server/relay/texts.hpp"
#include "server/server_state.hpp"
#include "tests/support/curl.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/file_contents.hpp"
#include "tests/support/patient_options.hpp"
#include "tests/support/relay_peer.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::server::relay {
namespace {
namespace QUILLET_SOURCE_ID {

using test_support::eventually;
using test_support::kWaitLimit;
using test_support::patient_session_options;
using test_support::RelayPeer;
using test_support::ScopedEnv;
using test_support::wait_frame;
using test_support::watch_queue;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::CurlAnswer;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr const char* kPin = "482913";
constexpr const char* kMusic = "22222222-2222-4222-8222-222222222222";   // remote
constexpr const char* kMovies = "11111111-1111-4111-8111-111111111111";  // local
constexpr const char* kDeviceId = "9f1c2a7e-5b3d-4c11-8e2f-0a1b2c3d4e5f";

// Resident memory of this process, in KiB.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

class RemoteAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "music");
    fs::create_directories(dir_.path() / "movies");
    auto started = RelayPeer::start(std::nullopt, dir_.path() / "peer.log");
    ASSERT_TRUE(started) << started.error();
    peer_.emplace(std::move(*started));
    relay_.emplace(kRelayUrlVariable, peer_->ws_url());
    ServerInfo info{"Office PC", kDeviceId, "0.1.0", kPin, true};
    std::vector<Share> shares{
        Share{kMovies, "Movies", "movies", dir_.path() / "movies", std::nullopt, core::ShareMode::Local, false},
        Share{kMusic, "Music", "music", dir_.path() / "music", std::nullopt, core::ShareMode::Remote, false}};
    state_ = ServerState::create(std::move(info), std::move(shares));
  }

  // One attempt, by default with every timer longer than the test.
  RemoteConnection open(SessionOptions options = patient_session_options()) {
    auto connection = RemoteConnection::open(state_, "Office PC", options);
    EXPECT_TRUE(connection) << connection.error();
    return std::move(*connection);
  }

  std::string music(const std::string& rest) const { return std::string("/api/v1/shares/") + kMusic + rest; }

  CurlAnswer call(const std::string& path, std::vector<std::string> options = {}) {
    options.push_back(peer_->http_url(path));
    auto answer = test_support::curl(options);
    EXPECT_TRUE(answer) << answer.error();
    return answer.value_or(CurlAnswer{});
  }

  CurlAnswer post_json(const std::string& path, const nlohmann::json& body) {
    return call(path, {"-X", "POST", "-H", "content-type: application/json", "--data-binary", body.dump()});
  }

  // A token for the remote share, paired with the host PIN through the tunnel.
  std::string pair() {
    const auto started = post_json(music("/pair/start"), nlohmann::json::object());
    EXPECT_EQ(started.status, 200) << started.body;
    const auto pairing_id = nlohmann::json::parse(started.body, nullptr, false).value("pairingId", "");
    const auto confirmed =
        post_json(music("/pair/confirm"), {{"pairingId", pairing_id}, {"pin", kPin}, {"clientName", "Phone"}});
    EXPECT_EQ(confirmed.status, 200) << confirmed.body;
    return nlohmann::json::parse(confirmed.body, nullptr, false).value("token", "");
  }

  test_support::TempDir dir_;
  std::optional<RelayPeer> peer_;
  std::optional<ScopedEnv> relay_;
  std::shared_ptr<ServerState> state_;
};

TEST_F(RemoteAccess, RegistersAndShowsThePublicUrl) {
  RemoteConnection connection = open();
  EXPECT_EQ(connection.note(), texts::kReachable);
  EXPECT_EQ(connection.public_url(), peer_->http_url());
  ASSERT_TRUE(connection.outcome().link);
  EXPECT_EQ(connection.outcome().link->public_url(), connection.public_url());
  EXPECT_TRUE(connection.tunnel_live());
  const auto register_frame = wait_frame(*peer_, 0x01);
  ASSERT_TRUE(register_frame);
  EXPECT_EQ(nlohmann::json::parse(RelayPeer::payload(*register_frame)),
            (nlohmann::json{{"host_name", "Office PC"}, {"desired_slug", "office-pc-9f1c2a7e5b3d"}, {"version", 1}}));
}

TEST_F(RemoteAccess, ASecretGoesToTheRelayAsAKeyOfItsOwnAndARelayThatDoesNotKnowItIgnoresIt) {
  SessionOptions options = patient_session_options();
  options.host_secret.emplace();
  options.host_secret->fill(std::byte{7});
  RemoteConnection connection = open(options);
  EXPECT_EQ(connection.note(), texts::kReachable);
  const auto register_frame = wait_frame(*peer_, 0x01);
  ASSERT_TRUE(register_frame);
  const auto key = relay_host_key(*options.host_secret, peer_->ws_url()).value_or("");
  EXPECT_EQ(RelayPeer::payload(*register_frame),
            R"({"host_name":"Office PC","desired_slug":"office-pc-9f1c2a7e5b3d","version":1,"host_key":")" + key +
                R"("})");
  EXPECT_EQ(call("/api/v1/health").status, 200);
}

// This relay forwards whatever headers a client sends and says nothing of
// client addresses: a client that names an address of its choosing still
// counts as the one peer that every request of the tunnel is.
TEST_F(RemoteAccess, WithoutTheRelaysWordEveryRemoteClientIsOnePeer) {
  RemoteConnection connection = open();
  ASSERT_TRUE(connection.tunnel_live()) << connection.note();
  for (std::size_t guess = 0; guess < ServerState::kPeerWrongGuesses; ++guess) {
    const auto started = post_json(music("/pair/start"), nlohmann::json::object());
    const auto pairing_id = nlohmann::json::parse(started.body, nullptr, false).value("pairingId", "");
    const nlohmann::json wrong{{"pairingId", pairing_id}, {"pin", "000000"}, {"clientName", "Stranger"}};
    const auto refused = call(music("/pair/confirm"),
                              {"-X", "POST", "-H", "content-type: application/json", "-H",
                               "X-Quillet-Client-Address: 198.51.100." + std::to_string(guess), "--data-binary",
                               wrong.dump()});
    EXPECT_EQ(refused.status, 401) << refused.body;
  }
  const auto started = post_json(music("/pair/start"), nlohmann::json::object());
  const auto pairing_id = nlohmann::json::parse(started.body, nullptr, false).value("pairingId", "");
  const nlohmann::json right{{"pairingId", pairing_id}, {"pin", kPin}, {"clientName", "Phone"}};
  EXPECT_EQ(call(music("/pair/confirm"), {"-X", "POST", "-H", "content-type: application/json", "-H",
                                          "X-Quillet-Client-Address: 198.51.100.200", "--data-binary", right.dump()})
                .status,
            429);
}

// The attempt's deadline is longer than the test: one that waited for it
// after the refusal would not return here.
TEST_F(RemoteAccess, FailuresBecomeTheNoteAtOnce) {
  ASSERT_TRUE(peer_->command({{"cmd", "upgrade"}, {"mode", "404"}}));
  RemoteConnection connection = open();
  EXPECT_THAT(connection.note(), HasSubstr("HTTP 404 Not Found"));
  EXPECT_EQ(connection.public_url(), "");
  EXPECT_FALSE(connection.outcome().link);
  EXPECT_FALSE(connection.tunnel_live());
}

// The attempt's own deadline ends the wait for REGISTERED: one longer than
// the program's default, so that the time it took shows which ended it.
TEST_F(RemoteAccess, ARelayThatNeverRegistersTimesOut) {
  ASSERT_TRUE(peer_->command({{"cmd", "register"}, {"mode", "manual"}}));
  SessionOptions options = patient_session_options();
  options.deadline = kConnectDeadline + 2s;
  const auto started = Clock::now();
  RemoteConnection connection = open(options);
  EXPECT_GE(Clock::now() - started, options.deadline);
  EXPECT_EQ(connection.note(), texts::kTimedOut);
  EXPECT_EQ(connection.public_url(), "");
  const auto closed = peer_->wait_for("close");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->at("code"), 1006);
}

// The real deadline, once: the program's options hold 12 s, and an attempt
// with them waits that long for a relay that never answers, then times out.
// (That an attempt's deadline is its options' one, not a longer timer, the
// test above shows.)
TEST_F(RemoteAccess, TheDeadlineIsTwelveSeconds) {
  EXPECT_EQ(SessionOptions{}.deadline, 12s);
  ASSERT_TRUE(peer_->command({{"cmd", "upgrade"}, {"mode", "stall"}}));
  const auto started = Clock::now();
  RemoteConnection connection = open(SessionOptions{});
  EXPECT_GE(Clock::now() - started, 12s);
  EXPECT_EQ(connection.note(), texts::kTimedOut);
}

TEST_F(RemoteAccess, TheShareIsUsedThroughTheRelay) {
  const std::string song = test_support::patterned(300'000);
  test_support::write_file(dir_.path() / "music" / "song.mp3", song);
  RemoteConnection connection = open();
  ASSERT_TRUE(connection.tunnel_live()) << connection.note();

  EXPECT_EQ(call("/api/v1/health").status, 200);
  const std::string token = pair();
  ASSERT_FALSE(token.empty());
  const std::vector<std::string> bearer{"-H", "Authorization: Bearer " + token};

  const auto listing = call(music("/files?path="), bearer);
  EXPECT_EQ(listing.status, 200);
  EXPECT_THAT(listing.body, HasSubstr("\"song.mp3\""));

  const auto downloaded = call(music("/files/download?path=song.mp3"), bearer);
  EXPECT_EQ(downloaded.status, 200);
  EXPECT_EQ(downloaded.body == song, true) << "download differs";

  const auto ranged = call(music("/media/stream?path=song.mp3&token=" + token), {"-H", "Range: bytes=1000-1999"});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.header("content-range").value_or(""), "bytes 1000-1999/300000");
  EXPECT_EQ(ranged.body == song.substr(1000, 1000), true);

  test_support::write_file(dir_.path() / "upload.txt", "sent from afar");
  auto upload_options = bearer;
  upload_options.insert(upload_options.end(), {"-F", "files=@" + (dir_.path() / "upload.txt").string()});
  const auto uploaded = call(music("/files/upload?path="), upload_options);
  EXPECT_EQ(uploaded.status, 200) << uploaded.body;
  EXPECT_EQ(test_support::read_file(dir_.path() / "music" / "upload.txt"), "sent from afar");

  // The event stream: a download shows up as one data line.
  auto stream = ChildProcess::spawn({"curl", "-sS", "-N", "-H", "Authorization: Bearer " + token,
                                     peer_->http_url(music("/events"))});
  ASSERT_TRUE(stream) << stream.error();
  std::optional<std::string> line;
  for (int attempt = 0; attempt < 50 && !line; ++attempt) {
    call(music("/files/download?path=upload.txt"), bearer);
    auto read = stream->read_line(200ms);
    if (read && read->starts_with("data: ")) line = *read;
  }
  ASSERT_TRUE(line);
  const auto event = nlohmann::json::parse(line->substr(6));
  EXPECT_EQ(event.at("kind"), "download");
  EXPECT_EQ(event.at("detail"), "upload.txt");
  EXPECT_EQ(event.at("device"), "Phone");
}

TEST_F(RemoteAccess, FilesTravelInPiecesOfTheirOwnSize) {
  // Many pieces of a file are read at once; each is still one body frame of
  // a file piece's size, from where the asked stretch begins. The requests
  // are sent as frames, so that the peer reports every frame of the answer.
  constexpr std::size_t kPiece = 4096;
  const std::string song = test_support::patterned(80 * kPiece + 777);
  test_support::write_file(dir_.path() / "music" / "song.mp3", song);
  RemoteConnection connection = open();
  ASSERT_TRUE(connection.tunnel_live()) << connection.note();
  const std::string token = pair();
  ASSERT_FALSE(token.empty());

  struct Case {
    std::string path;
    std::pair<std::string, std::string> header;
    std::size_t offset;
    std::size_t length;
  };
  const std::string media = music("/media/stream?path=song.mp3&token=" + token);
  const Case cases[] = {
      {music("/files/download?path=song.mp3"), {"authorization", "Bearer " + token}, 0, song.size()},
      {media, {"range", "bytes=1000-199999"}, 1000, 199'000},
      {media, {"range", "bytes=300000-"}, 300'000, song.size() - 300'000},
      {media, {"range", "bytes=5-10"}, 5, 6},
  };
  std::uint32_t id = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.header.second);
    ++id;
    const nlohmann::json head{{"method", "GET"},
                              {"path", c.path},
                              {"headers", nlohmann::json::array({nlohmann::json::array({c.header.first, c.header.second})})}};
    ASSERT_TRUE(peer_->send_frame(0x10, id, head.dump()));
    ASSERT_TRUE(peer_->send_frame(0x12, id));
    std::string body;
    std::vector<std::size_t> sizes;
    for (;;) {
      auto frame = peer_->wait_for(
          [&](const RelayPeer::Event& event) {
            return event.value("event", "") == "frame" && event.value("id", std::uint64_t{0}) == id;
          },
          RelayPeer::kWait);
      ASSERT_TRUE(frame) << "no end of the answer";
      const auto kind = frame->value("kind", 0);
      if (kind != 0x21) {
        EXPECT_TRUE(kind == 0x20 || kind == 0x22) << "frame of kind " << kind;
        if (kind == 0x20) continue;
        break;
      }
      const std::string piece = RelayPeer::payload(*frame);
      sizes.push_back(piece.size());
      body += piece;
    }
    EXPECT_EQ(body == song.substr(c.offset, c.length), true) << "body differs";
    std::vector<std::size_t> expected(c.length / kPiece, kPiece);
    if (c.length % kPiece != 0) expected.push_back(c.length % kPiece);
    EXPECT_EQ(sizes, expected);
  }
}

TEST_F(RemoteAccess, TheTunnelHidesLocalSharesAndTheOwnerRoutes) {
  RemoteConnection connection = open();
  const auto local = call(std::string("/api/v1/shares/") + kMovies + "/files?path=");
  EXPECT_EQ(local.status, 404);
  EXPECT_THAT(local.body, HasSubstr("share not found"));
  for (const char* path : {"/api/v1/owner/devices", "/api/v1/owner/requests", "/api/v1/_admin/pairs"}) {
    const auto hidden = call(path, {"-H", std::string("x-master-pin: ") + kPin});
    EXPECT_EQ(hidden.status, 404) << path;
    EXPECT_EQ(hidden.body, "") << path;
  }
  const auto shares = nlohmann::json::parse(call("/api/v1/shares").body, nullptr, false).value("shares", nlohmann::json());
  ASSERT_TRUE(shares.is_array());
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0].value("id", ""), kMusic);
}

// Bodies through the tunnel follow the rules of the LAN. A JSON body past
// its cap is refused; an upload has no cap any more (it was cut at 2 MiB
// and refused), so a 3 MiB file is stored whole.
TEST_F(RemoteAccess, BodiesFollowTheRulesOfTheLan) {
  RemoteConnection connection = open();
  test_support::write_file(dir_.path() / "big.json", R"({"pairingId":"x","pin":"1"})" + std::string(3 << 20, ' '));
  const auto json = call(music("/pair/confirm"), {"-X", "POST", "-H", "content-type: application/json",
                                                  "--data-binary", "@" + (dir_.path() / "big.json").string()});
  EXPECT_EQ(json.status, 413);
  EXPECT_THAT(json.body, HasSubstr("length limit exceeded"));

  const std::string token = pair();
  const std::string file = test_support::patterned(3 << 20);
  test_support::write_file(dir_.path() / "big.bin", file);
  const auto upload = call(music("/files/upload?path="), {"-H", "Authorization: Bearer " + token, "-F",
                                                          "files=@" + (dir_.path() / "big.bin").string()});
  EXPECT_EQ(upload.status, 200) << upload.body;
  EXPECT_EQ(upload.body, R"({"uploaded":["big.bin"]})");
  EXPECT_TRUE(test_support::read_file(dir_.path() / "music" / "big.bin") == file);
}

TEST_F(RemoteAccess, ARelayThatStopsReadingKeepsMemoryBounded) {
  const std::string movie = test_support::patterned(64 << 20);
  test_support::write_file(dir_.path() / "music" / "movie.mkv", movie);
  RemoteConnection connection = open();
  const std::string token = pair();
  ASSERT_TRUE(peer_->command({{"cmd", "pause"}}));
  const long before = resident_kib();
  auto download = ChildProcess::spawn({"curl", "-sS", "-o", (dir_.path() / "got.mkv").string(), "-H",
                                       "Authorization: Bearer " + token,
                                       peer_->http_url(music("/files/download?path=movie.mkv"))});
  ASSERT_TRUE(download);
  std::this_thread::sleep_for(1500ms);
  const long during = resident_kib();
  ASSERT_TRUE(connection.outcome().link);
  EXPECT_LE(connection.outcome().link->queued_frames(), kOutgoingQueueFrames);
  EXPECT_LT(during - before, 24 * 1024) << "the host buffered the file";
  ASSERT_TRUE(peer_->command({{"cmd", "resume"}}));
  ASSERT_EQ(download->wait(60s).value_or(-1), 0);
  EXPECT_EQ(test_support::read_file(dir_.path() / "got.mkv") == movie, true);
}

TEST_F(RemoteAccess, AMediaStreamThatFailsMidwayResetsTheRemoteClient) {
  auto sink = std::make_shared<core::log::MemorySink>();
  auto registration = core::log::add_sink(sink);
  test_support::write_file(dir_.path() / "music" / "clip.mp4", std::string(16 << 20, 'c'));
  RemoteConnection connection = open();
  const std::string token = pair();
  ASSERT_TRUE(peer_->command({{"cmd", "pause"}}));
  auto stream = ChildProcess::spawn({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                                     peer_->http_url(music("/media/stream?path=clip.mp4&token=" + token))});
  ASSERT_TRUE(stream);
  std::this_thread::sleep_for(700ms);
  fs::resize_file(dir_.path() / "music" / "clip.mp4", 1 << 20);  // shorter than announced
  ASSERT_TRUE(peer_->command({{"cmd", "resume"}}));
  const auto ended = stream->wait(30s);
  ASSERT_TRUE(ended);
  EXPECT_NE(*ended, 0) << "curl took a truncated body for a whole one";
  bool warned = false;
  for (const auto& event : sink->events()) warned |= event.message == texts::kBodyFailedMidway;
  EXPECT_TRUE(warned);
}

// Nothing but the release can end the download that waits for room and the
// event stream: the relay reads nothing, and the tunnel's timers are longer
// than the test.
TEST_F(RemoteAccess, ReleaseEndsBlockedBodiesAndEventStreamsPromptly) {
  test_support::write_file(dir_.path() / "music" / "movie.mkv", std::string(32 << 20, 'm'));
  std::optional<RemoteConnection> connection = open();
  const std::string token = pair();
  auto events = ChildProcess::spawn({"curl", "-sS", "-N", "-H", "Authorization: Bearer " + token,
                                     peer_->http_url(music("/events"))});
  ASSERT_TRUE(events);
  ASSERT_TRUE(eventually([&] { return state_->activity_broadcast().receiver_count() == 1; }))
      << "the event stream did not open";
  ASSERT_TRUE(peer_->command({{"cmd", "pause"}}));
  auto download = ChildProcess::spawn({"curl", "-sS", "-o", "/dev/null", "-H", "Authorization: Bearer " + token,
                                       peer_->http_url(music("/files/download?path=movie.mkv"))});
  ASSERT_TRUE(download);
  ASSERT_TRUE(connection->outcome().link);
  ASSERT_TRUE(
      watch_queue([&] { return connection->outcome().link->queued_frames(); }, kOutgoingQueueFrames).at_rest)
      << "the download's body task does not wait for room";
  auto released = std::async(std::launch::async, [&] { connection.reset(); });
  const bool ended = released.wait_for(kWaitLimit) == std::future_status::ready;
  // A release still waiting is let go here, by the download it waits for.
  ASSERT_TRUE(peer_->command({{"cmd", "resume"}}));
  EXPECT_TRUE(ended) << "the release waits for what it should have ended";
  const auto closed = peer_->wait_for("close");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->at("code"), 1006);
}

// The keep-alive's timers are the only short ones: the silence limit is
// some seconds, so that a loaded machine's late pong never passes for
// silence, and the default one is a minute, past this test's waits.
TEST_F(RemoteAccess, TheLinkKnowsWhenItsTunnelIsGone) {
  constexpr auto kSilence = 4s;
  SessionOptions options = patient_session_options();
  options.tunnel.ping_interval = 200ms;
  options.tunnel.silence_limit = kSilence;
  {
    // A relay that answers pings keeps the tunnel past the silence limit.
    RemoteConnection connection = open(options);
    ASSERT_TRUE(peer_->wait_for("ping"));
    std::this_thread::sleep_for(kSilence + 1s);
    EXPECT_TRUE(connection.tunnel_live());
    // A relay that closes the tunnel: nothing else changes.
    ASSERT_TRUE(peer_->command({{"cmd", "close"}}));
    EXPECT_TRUE(eventually([&] { return !connection.tunnel_live(); }));
    EXPECT_EQ(connection.public_url(), peer_->http_url());
    EXPECT_EQ(connection.note(), texts::kReachable);
  }
  {
    // A relay that goes silent is noticed by the silence limit, not at the
    // first ping left unanswered. (The silence began at the last pong,
    // which a loaded machine may have sent well before the pause: the
    // bound leaves it seconds.)
    RemoteConnection connection = open(options);
    ASSERT_TRUE(peer_->command({{"cmd", "pause"}}));
    const auto silent_since = Clock::now();
    EXPECT_TRUE(eventually([&] { return !connection.tunnel_live(); }));
    EXPECT_GE(Clock::now() - silent_since, 1s);
    ASSERT_TRUE(peer_->command({{"cmd", "resume"}}));
  }
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server::relay
