// Fair shares of the relay's pools: one address (127.0.0.N are all this
// machine, each standing for one address of the public) can hold only a
// share of a tunnel's open requests, of the connections and of the tunnels,
// so the rest stay for everyone else; and however many addresses fill a
// tunnel with bodies they drip, a newcomer finds room there while a
// device's moving uploads keep theirs, in front of a stand-in host and of
// the real one (relay_host).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "relay/tests/raw_client.hpp"
#include "relay/tests/relay_fixture.hpp"
#include "tests/support/curl.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/serve_fixture_process.hpp"

namespace quillet::test_support {
namespace {
namespace QUILLET_SOURCE_ID {

using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// A request from `source` that holds a place on the tunnel: its head asks
// for "100 Continue", which the relay sends once the request has its place
// and its head has gone to the host; then `first` goes, the start of its
// body. A request refused a place, or a relay that says nothing, fails the
// test.
core::FileDescriptor hold_place(std::uint16_t port, const std::string& source, const std::string& head,
                                std::string_view first) {
  core::FileDescriptor fd = connect_from(source, port);
  EXPECT_TRUE(send_all(fd.get(), head));
  std::string answer;
  while (answer.size() < kContinue.size()) {
    const std::string got = read_some(fd.get(), std::chrono::seconds(10));
    if (got.empty() || got == "closed") break;
    answer += got;
  }
  EXPECT_EQ(answer, kContinue) << source;
  EXPECT_TRUE(send_all(fd.get(), first));
  return fd;
}

// What each of `held` has been answered so far (empty: nothing yet),
// gathered into `answers`.
void gather_answers(const std::vector<core::FileDescriptor>& held, std::vector<std::string>& answers) {
  answers.resize(held.size());
  for (std::size_t n = 0; n < held.size(); ++n) {
    if (answers[n].empty()) answers[n] = read_some(held[n].get(), std::chrono::milliseconds(0));
  }
}

// How many were answered with `status_line`, and how many not at all.
std::size_t answered(const std::vector<std::string>& answers, std::string_view status_line) {
  return static_cast<std::size_t>(std::count_if(
      answers.begin(), answers.end(), [&](const std::string& answer) { return answer.starts_with(status_line); }));
}
std::size_t unanswered(const std::vector<std::string>& answers) {
  return static_cast<std::size_t>(std::count(answers.begin(), answers.end(), std::string()));
}

class FairShares : public RelayTest {};

TEST_F(FairShares, UploadsDrippingFromOneAddressLeaveTheHostToEveryoneElse) {
  start_relay();
  auto host = tunnel();
  ASSERT_TRUE(host);
  ASSERT_EQ(register_host(*host, "desk")->slug, "desk");
  ProbeHost answering(*host);

  // 64 uploads that each send one byte of the 100,000 they announce.
  std::vector<core::FileDescriptor> drips;
  for (int n = 0; n < 64; ++n) {
    drips.push_back(connect_from("127.0.0.2", relay_->port()));
    ASSERT_TRUE(send_all(drips.back().get(),
                         "POST /h/desk/api/v1/upload HTTP/1.1\r\nHost: relay\r\nContent-Length: 100000\r\n\r\nx"));
  }
  // Its share (16) reaches the host; the rest are told to wait their turn.
  ASSERT_TRUE(eventually([&] { return answering.heads() >= 16; })) << answering.heads();
  std::vector<std::string> answers(drips.size());
  const auto refused = [&] {
    for (std::size_t n = 0; n < drips.size(); ++n) {
      if (answers[n].empty()) answers[n] = read_some(drips[n].get(), std::chrono::milliseconds(0));
    }
    return std::count_if(answers.begin(), answers.end(), [](const std::string& a) { return !a.empty(); });
  };
  EXPECT_TRUE(eventually([&] { return refused() >= 48; })) << refused();
  for (const std::string& answer : answers) {
    if (!answer.empty()) {
      EXPECT_THAT(answer, StartsWith("HTTP/1.1 429"));
    }
  }
  EXPECT_EQ(refused(), 48);
  EXPECT_EQ(answering.heads(), 16);

  // Another address is served meanwhile.
  auto probe = curl({"--interface", "127.0.0.3", relay_->url("/h/desk/probe")});
  ASSERT_TRUE(probe.has_value()) << probe.error();
  EXPECT_EQ(probe->status, 200);
  EXPECT_EQ(probe->body, "ok");
}

// Parties that together fill a tunnel with dripping uploads (four at their
// share of 16, or eight at 8) cannot keep a newcomer out: the drip whose
// body moved least gives way, its client is told 503, and the newcomer is
// served, every time the parties fill the tunnel again.
TEST_F(FairShares, AddressesThatFillATunnelWithDripsStillLetANewcomerIn) {
  for (const int addresses : {4, 8}) {
    SCOPED_TRACE(std::to_string(addresses) + " addresses");
    start_relay();
    auto host = tunnel();
    ASSERT_TRUE(host);
    ASSERT_EQ(register_host(*host, "desk")->slug, "desk");
    ProbeHost answering(*host);
    std::vector<core::FileDescriptor> drips;
    std::vector<std::string> sources;
    std::vector<std::string> answers;
    const auto drip_from = [&](const std::string& source) {
      drips.push_back(connect_from(source, relay_->port()));
      sources.push_back(source);
      answers.emplace_back();
      return send_all(drips.back().get(),
                      "POST /h/desk/api/v1/upload HTTP/1.1\r\nHost: relay\r\nContent-Length: 100000\r\n\r\nx");
    };
    for (int n = 0; n < 64; ++n) ASSERT_TRUE(drip_from("127.0.0." + std::to_string(2 + n % addresses)));
    ASSERT_TRUE(eventually([&] { return answering.heads() >= 64; })) << answering.heads();
    // The drips that were told to go, by index.
    const auto cut = [&] {
      std::vector<std::size_t> told;
      for (std::size_t n = 0; n < drips.size(); ++n) {
        if (answers[n].empty()) answers[n] = read_some(drips[n].get(), std::chrono::milliseconds(0));
        if (!answers[n].empty()) told.push_back(n);
      }
      return told;
    };

    std::vector<std::size_t> gone_before;
    for (std::size_t round = 1; round <= 3; ++round) {
      auto probe = curl({"--interface", "127.0.0.100", relay_->url("/h/desk/probe")});
      ASSERT_TRUE(probe.has_value()) << probe.error();
      EXPECT_EQ(probe->status, 200) << "round " << round;
      EXPECT_EQ(probe->body, "ok");
      ASSERT_TRUE(eventually([&] { return cut().size() >= round; })) << cut().size();
      const auto told = cut();
      std::vector<std::size_t> gone;
      std::set_difference(told.begin(), told.end(), gone_before.begin(), gone_before.end(), std::back_inserter(gone));
      ASSERT_EQ(gone.size(), 1u);
      gone_before = told;
      EXPECT_THAT(answers[gone.front()], StartsWith("HTTP/1.1 503")) << answers[gone.front()];
      // Its party takes the place back: the tunnel is full again. The probe
      // may still hold its place for a moment after curl has its answer;
      // a drip refused meanwhile is sent again.
      const int heads = static_cast<int>(64 + round * 2);
      ASSERT_TRUE(drip_from(sources[gone.front()]));
      ASSERT_TRUE(eventually([&] {
        if (answering.heads() >= heads) return true;
        if (!read_some(drips.back().get(), std::chrono::milliseconds(0)).empty()) {
          drips.pop_back();
          sources.pop_back();
          answers.pop_back();
          EXPECT_TRUE(drip_from(sources[gone.front()]));
        }
        return false;
      })) << answering.heads();
    }
    EXPECT_EQ(cut().size(), 3u);
    drips.clear();
    auto code = relay_->stop();
    ASSERT_TRUE(code.has_value()) << code.error();
    EXPECT_EQ(*code, 0);
    relay_.reset();
  }
}

// Which request gives way, in front of a stand-in host that leaves every
// request but /probe open: of the bodies still arriving, the one that moved
// least goes first, whatever its party or age; one that keeps a device's
// pace never goes, nor does a request whose body is whole. With nothing
// left that may go, a newcomer is refused. (The window is long, so every
// body here is judged by its rate so far.)
TEST_F(FairShares, TheBodyThatMovedLeastGivesWayAndOneThatKeepsItsPaceNever) {
  start_relay({"--max-open-requests", "3", "--body-pace-window", "60s"});
  auto host = tunnel();
  ASSERT_TRUE(host);
  ASSERT_EQ(register_host(*host, "desk")->slug, "desk");
  ProbeHost answering(*host);
  const auto upload = [](std::size_t length) {
    return "POST /h/desk/api/v1/upload HTTP/1.1\r\nHost: relay\r\nExpect: 100-continue\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
  };
  // The first comes first and keeps a device's pace; the next two drip a
  // byte each, the older one first in line to go.
  std::vector<core::FileDescriptor> held;
  held.push_back(hold_place(relay_->port(), "127.0.0.2", upload(4 << 20), std::string(1 << 20, 'u')));
  held.push_back(hold_place(relay_->port(), "127.0.0.3", upload(100000), "x"));
  held.push_back(hold_place(relay_->port(), "127.0.0.4", upload(100000), "x"));
  std::vector<std::string> answers;
  const auto newcomer = [&](int n) {
    // A request with no body: it waits for its answer, and can never give way.
    core::FileDescriptor fd = connect_from("127.0.0.1" + std::to_string(n), relay_->port());
    EXPECT_TRUE(send_all(fd.get(), "GET /h/desk/hold HTTP/1.1\r\nHost: relay\r\n\r\n"));
    return fd;
  };
  const auto cut = [&] {
    gather_answers(held, answers);
    std::vector<std::size_t> told;
    for (std::size_t n = 0; n < answers.size(); ++n) {
      if (!answers[n].empty()) told.push_back(n);
    }
    return told;
  };
  std::vector<core::FileDescriptor> newcomers;
  newcomers.push_back(newcomer(0));
  ASSERT_TRUE(eventually([&] { return cut().size() == 1; }));
  EXPECT_EQ(cut(), std::vector<std::size_t>{1});
  newcomers.push_back(newcomer(1));
  ASSERT_TRUE(eventually([&] { return cut().size() == 2; }));
  EXPECT_EQ(cut(), (std::vector<std::size_t>{1, 2}));
  for (std::size_t n : {1, 2}) EXPECT_THAT(answers[n], StartsWith("HTTP/1.1 503")) << answers[n];
  EXPECT_TRUE(eventually([&] { return answering.heads() == 5; })) << answering.heads();

  // The upload and the two waiting requests hold the tunnel: none may go.
  core::FileDescriptor refused = newcomer(2);
  const std::string refusal = read_some(refused.get(), std::chrono::seconds(10));
  EXPECT_THAT(refusal, StartsWith("HTTP/1.1 503")) << refusal;
  EXPECT_EQ(cut(), (std::vector<std::size_t>{1, 2}));
  for (const auto& waiting : newcomers) EXPECT_EQ(read_some(waiting.get(), std::chrono::milliseconds(0)), "");
}

// The real host (relay_host) behind the relay, with a share of scope remote
// that pairs without the owner (uploads need no token), and its bound on a
// body read whole made longer than any test, so that the drips stay where
// they are until the relay moves them.
class FairSharesOfARealHost : public RelayTest {
 protected:
  void SetUp() override {
    start_relay({"--no-progress-timeout", "5m"});
    docs_ = std::filesystem::canonical(dir_.path()) / "docs";
    std::filesystem::create_directories(docs_);
    const ScopedEnv relay_url("QUILLET_RELAY_URL", relay_->relay_address());
    FixtureOptions options;
    options.pairing_required = false;
    options.whole_body_timeout = std::chrono::minutes(5);
    options.shares = {{"Docs", docs_, "remote", false, std::nullopt, std::nullopt}};
    const auto work = dir_.path() / "host";
    std::filesystem::create_directories(work);
    auto started = ServeFixtureProcess::start(QUILLET_RELAY_HOST, options, work);
    ASSERT_TRUE(started.has_value()) << started.error();
    host_.emplace(std::move(*started));
    const std::string& url = host_->public_url();
    base_ = url.substr(url.find("/h/")) + "/api/v1";
    share_ = base_ + "/shares/" + host_->shares().at(0).id;
  }
  void TearDown() override {
    if (host_) {
      EXPECT_TRUE(host_->stop().has_value());
    }
    RelayTest::TearDown();
  }

  // A pairing request whose JSON body drips: its host must have it whole.
  std::string pairing_head() const {
    return "POST " + share_ +
           "/pair/confirm HTTP/1.1\r\nHost: relay\r\nContent-Type: application/json\r\n"
           "Expect: 100-continue\r\nContent-Length: 100\r\n\r\n";
  }
  std::string health_url() const { return relay_->url(base_ + "/health"); }

  std::filesystem::path docs_;
  std::optional<ServeFixtureProcess> host_;
  std::string base_;   // the host's API under the relay: /h/{slug}/api/v1
  std::string share_;  // the share's routes
};

// 64 parties, each with one dripping pairing body, fill the tunnel (and the
// host's own 64 places): a health request from another party still gets its
// answer, every time, while the drip that moved least is told 503.
TEST_F(FairSharesOfARealHost, PartiesThatEachDripOneBodyLetAnotherPartyIn) {
  std::vector<core::FileDescriptor> drips;
  std::vector<std::string> sources;
  for (int n = 0; n < 64; ++n) {
    sources.push_back("127.0.0." + std::to_string(2 + n));
    drips.push_back(hold_place(relay_->port(), sources.back(), pairing_head(), "{"));
  }
  std::vector<std::string> answers;
  gather_answers(drips, answers);
  ASSERT_EQ(unanswered(answers), 64u);  // every place is held
  std::vector<std::size_t> came_back;
  for (std::size_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto health = curl({"--interface", "127.0.0." + std::to_string(100 + round), health_url()});
    ASSERT_TRUE(health.has_value()) << health.error();
    EXPECT_EQ(health->status, 200) << health->body;
    ASSERT_TRUE(eventually([&] {
      gather_answers(drips, answers);
      return answered(answers, "HTTP/1.1 503") == round;
    }));
    EXPECT_EQ(unanswered(answers), 64u - 1);
    // The party that gave way comes back with a new drip: the tunnel is full
    // again.
    for (std::size_t n = 0; n < answers.size(); ++n) {
      if (!answers[n].starts_with("HTTP/1.1 503") || std::ranges::count(came_back, n) > 0) continue;
      came_back.push_back(n);
      sources.push_back(sources[n]);
      drips.push_back(hold_place(relay_->port(), sources[n], pairing_head(), "{"));
      break;
    }
  }
}

// A device's four uploads that keep moving, beside 60 parties' drips, keep
// their places when 10 more parties come: the newcomers take the drips'.
TEST_F(FairSharesOfARealHost, ADevicesMovingUploadsKeepTheirPlacesWhenMorePartiesCome) {
  std::vector<core::FileDescriptor> drips;
  for (int n = 0; n < 60; ++n) {
    drips.push_back(hold_place(relay_->port(), "127.0.0." + std::to_string(2 + n), pairing_head(), "{"));
  }
  constexpr std::size_t kFileBytes = 4 << 20;
  constexpr std::size_t kStep = 32 * 1024;
  const std::string boundary = "quilletfairshares";
  const auto part_head = [&](int n) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"clip" +
           std::to_string(n) + ".bin\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  };
  const std::string part_end = "\r\n--" + boundary + "--\r\n";
  const std::string chunk(kStep, 'v');
  struct Upload {
    core::FileDescriptor fd;
    std::size_t sent = 0;  // of the file
  };
  std::vector<Upload> uploads;
  for (int n = 0; n < 4; ++n) {
    const std::size_t length = part_head(n).size() + kFileBytes + part_end.size();
    const std::string head = "POST " + share_ +
                             "/files/upload?path= HTTP/1.1\r\nHost: relay\r\nExpect: 100-continue\r\n"
                             "Content-Type: multipart/form-data; boundary=" +
                             boundary + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    uploads.push_back({hold_place(relay_->port(), "127.0.0.200", head, part_head(n) + chunk), kStep});
  }
  // Each upload moves a step at a time, far above a drip's pace.
  const auto move_uploads = [&] {
    for (Upload& upload : uploads) {
      if (upload.sent >= kFileBytes) continue;
      ASSERT_TRUE(send_all(upload.fd.get(), chunk));
      upload.sent += kStep;
      if (upload.sent >= kFileBytes) {
        ASSERT_TRUE(send_all(upload.fd.get(), part_end));
      }
    }
  };
  std::vector<core::FileDescriptor> newcomers;
  for (int n = 0; n < 10; ++n) {
    move_uploads();
    newcomers.push_back(hold_place(relay_->port(), "127.0.0." + std::to_string(70 + n), pairing_head(), "{"));
  }
  std::vector<std::string> answers;
  ASSERT_TRUE(eventually([&] {
    gather_answers(drips, answers);
    return answered(answers, "HTTP/1.1 503") == 10;
  }));
  while (std::any_of(uploads.begin(), uploads.end(), [](const Upload& u) { return u.sent < kFileBytes; })) {
    move_uploads();
  }
  for (int n = 0; n < 4; ++n) {
    SCOPED_TRACE("upload " + std::to_string(n));
    std::string answer;
    const std::string name = "clip" + std::to_string(n) + ".bin";
    ASSERT_TRUE(eventually([&] {
      const std::string got = read_some(uploads[n].fd.get(), std::chrono::milliseconds(0));
      if (got != "closed") answer += got;
      return got == "closed" || answer.find("{\"uploaded\":[\"" + name + "\"]}") != std::string::npos;
    })) << answer;
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200")) << answer;
    EXPECT_EQ(std::filesystem::file_size(docs_ / name), kFileBytes);
  }
  gather_answers(drips, answers);
  EXPECT_EQ(answered(answers, "HTTP/1.1 503"), 10u);
  EXPECT_EQ(unanswered(answers), 50u);
}

TEST_F(FairShares, OneAddressHoldsAShareOfTheConnectionsAndOfTheTunnels) {
  start_relay({"--max-connections-per-address", "4", "--max-tunnels-per-address", "2"});
  std::vector<core::FileDescriptor> held;
  for (int n = 0; n < 4; ++n) held.push_back(connect_from("127.0.0.2", relay_->port()));
  auto past_share = connect_from("127.0.0.2", relay_->port());
  EXPECT_EQ(read_some(past_share.get(), std::chrono::seconds(5)), "closed");
  for (const auto& connection : held) EXPECT_EQ(read_some(connection.get(), std::chrono::milliseconds(10)), "");
  auto elsewhere = curl({"--interface", "127.0.0.3", relay_->url("/nothing-here")});
  ASSERT_TRUE(elsewhere.has_value()) << elsewhere.error();
  EXPECT_EQ(elsewhere->status, 404);

  // Tunnels: two from 127.0.0.1, the third is refused.
  auto first = tunnel();
  auto second = tunnel();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(register_host(*first, "one").has_value());
  ASSERT_TRUE(register_host(*second, "two").has_value());
  auto third = TunnelClient::connect(relay_->port(), "/__tunnel");
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().status, 429);
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::test_support
