#include "desktop/join/host_access.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/join/http_client.hpp"
#include "desktop/join/media.hpp"
#include "desktop/join/texts.hpp"
#include "tests/support/fake_host.hpp"
#include "tests/support/curl.hpp"
#include "tests/support/file_contents.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/serve_fixture_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::desktop::join {
namespace {
namespace QUILLET_SOURCE_ID {

using namespace std::chrono_literals;
using test_support::FakeHost;
using test_support::timed;

// The https:// address of `host`, whose handshake fails there.
std::string tls_base(const FakeHost& host) { return "https" + host.base().substr(4); }
namespace ts = quillet::test_support;

// Another copy of our sharing server, in a process of its own.
class RealHost : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "photos" / "trip");
    ts::write_file(dir_.path() / "photos" / "trip" / "beach.jpg", "jpeg bytes");
    ts::write_file(dir_.path() / "photos" / "clip.mp4", ts::patterned(100000));
    std::filesystem::create_directories(dir_.path() / "notes");
    ts::FixtureOptions options;
    options.shares = {{"Photos", dir_.path() / "photos", "local", false, std::nullopt, std::nullopt},
                      {"Notes", dir_.path() / "notes", "remote", true, std::nullopt, std::nullopt}};
    auto started = ts::ServeFixtureProcess::start(QUILLET_SERVE_FIXTURE, options, dir_.path());
    ASSERT_TRUE(started.has_value()) << started.error();
    host_.emplace(std::move(*started));
  }
  void TearDown() override {
    if (host_) {
      EXPECT_EQ(host_->stop().value_or(-1), 0) << host_->log();
    }
  }

  std::string base() const { return host_->url(""); }
  const std::string& photos() const { return host_->shares()[0].id; }

  // The owner approves the waiting request with `code` through the host's
  // local administration route.
  void approve(const std::string& code) {
    const auto answer = ts::curl({"-X", "POST", "-H", "content-type: application/json", "--data-binary",
                                  nlohmann::json{{"code", code}}.dump(), host_->url("/api/v1/_admin/pairs/approve")});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    ASSERT_EQ(answer->status, 200) << answer->body;
  }

  // Requests access to Photos, has it approved and answers the token.
  std::string granted_token() {
    const auto request = request_access(base(), photos(), "Laptop");
    if (!request) {
      ADD_FAILURE() << request.error();
      return "";
    }
    approve(request->code);
    const auto poll = poll_access(base(), photos(), request->requestId);
    if (!poll || !poll->token) {
      ADD_FAILURE() << (poll ? poll->status : poll.error());
      return "";
    }
    return *poll->token;
  }

  ts::TempDir dir_;
  std::optional<ts::ServeFixtureProcess> host_;
};

TEST_F(RealHost, ListsSharesRequestsAccessAndListsMedia) {
  const auto shares = list_shares(base() + "///");
  ASSERT_TRUE(shares.has_value()) << shares.error();
  EXPECT_THAT(*shares, ::testing::UnorderedElementsAre(
                           JoinShare{photos(), "Photos", "local", std::nullopt},
                           JoinShare{host_->shares()[1].id, "Notes", "remote", std::nullopt}));

  const auto request = request_access(base() + "/", photos(), "  Laptop  ");
  ASSERT_TRUE(request.has_value()) << request.error();
  EXPECT_FALSE(request->code.empty());
  const auto waiting = poll_access(base(), photos(), request->requestId);
  ASSERT_TRUE(waiting.has_value()) << waiting.error();
  EXPECT_EQ(waiting->token, std::nullopt);
  EXPECT_NE(waiting->status, "approved");

  approve(request->code);
  const auto approved = poll_access(base(), photos(), request->requestId);
  ASSERT_TRUE(approved.has_value()) << approved.error();
  ASSERT_TRUE(approved->token.has_value()) << approved->status;

  const auto media = list_media(base(), photos(), approved->token);
  ASSERT_TRUE(media.has_value()) << media.error();
  ASSERT_EQ(media->size(), 2u);
  std::vector<std::string> paths;
  for (const auto& item : *media) paths.push_back(item.path);
  EXPECT_THAT(paths, ::testing::UnorderedElementsAre("/clip.mp4", "/trip/beach.jpg"));
  for (const auto& item : *media) {
    if (item.path == "/clip.mp4") {
      EXPECT_EQ(item.size, 100000u);
    }
  }
}

TEST_F(RealHost, MediaWithoutOrWithAWrongToken) {
  EXPECT_EQ(list_media(base(), photos(), std::nullopt).error(), kShareAgain);
  EXPECT_EQ(list_media(base(), photos(), "not-a-token").error(), kShareAgain);
  EXPECT_EQ(list_media(base(), "no-such-share", std::string("")).error(),
            "Couldn't load this folder (404 Not Found).");
  EXPECT_TRUE(list_media(base(), photos(), granted_token()).has_value());
}

TEST_F(RealHost, HostileShareIdsStayOneSegment) {
  // "../" or "?" in an id from another host's list must not reach another route.
  for (const std::string id : {"../info", "..", "x?y=1", "a/b"}) {
    SCOPED_TRACE(id);
    const auto request = request_access(base(), id, "Laptop");
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error(), "Couldn't request this folder (404 Not Found).");
  }
  // Ids that would reach the real share's own routes if they were put in as
  // they are: a fragment cuts the rest of the path off, dot segments climb.
  const std::string token = granted_token();
  for (const std::string& id : {photos() + "/media#", "x/../" + photos(), photos() + "/media?"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(list_media(base(), id, token).error(), "Couldn't load this folder (404 Not Found).");
  }
  EXPECT_TRUE(list_media(base(), photos(), token).has_value());
}

// What goes on the wire for each command that puts a share id in its path:
// the id as one segment, every byte outside the unreserved set encoded, and
// "." and ".." encoded too (a client would otherwise remove them as dot
// segments).
TEST(JoinHttp, ShareIdsGoOnTheWireAsOneEncodedSegment) {
  FakeHost host({"answer", "200", R"({"requestId":"r","code":"1","status":"pending","items":[]})"});
  const std::vector<std::pair<std::string, std::string>> ids{
      {"../info", "..%2Finfo"}, {"..", "%2E%2E"},   {".", "%2E"},         {"x?y=1", "x%3Fy%3D1"},
      {"a/b", "a%2Fb"},         {"#top", "%23top"}, {"%2e", "%252e"},     {"é", "%C3%A9"},
      {"uuid-1.2_3~", "uuid-1.2_3~"},
  };
  for (const auto& [id, segment] : ids) {
    request_access(host.base(), id, "n");
    poll_access(host.base(), id, "r");
    list_media(host.base(), id, std::nullopt);
  }
  const auto requests = host.requests();
  ASSERT_EQ(requests.size(), ids.size() * 3);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string prefix = "/api/v1/shares/" + ids[i].second;
    SCOPED_TRACE(ids[i].first);
    EXPECT_EQ(requests[i * 3]["target"], prefix + "/pair/request");
    EXPECT_EQ(requests[i * 3 + 1]["target"], prefix + "/pair/poll?requestId=r");
    EXPECT_EQ(requests[i * 3 + 2]["target"], prefix + "/media");
  }
}

TEST_F(RealHost, PickBasePrefersALocalBaseThatAnswers) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(ts::free_port());
  EXPECT_EQ(pick_base(base(), dead), base());
  EXPECT_EQ(pick_base(dead, base()), base());
  EXPECT_EQ(pick_base(std::nullopt, base()), base());
  EXPECT_EQ(pick_base(std::string(""), std::nullopt), std::nullopt);
  // Neither answers: the local base all the same.
  EXPECT_EQ(pick_base(dead, dead + "0"), dead);
  // Each is asked once: a base that cannot be reached is not tried again.
  FakeHost local({"close"});
  FakeHost relay({"close"});
  EXPECT_EQ(pick_base(tls_base(local), tls_base(relay)), tls_base(local));
  EXPECT_EQ(local.connections(), 1u);
  EXPECT_EQ(relay.connections(), 1u);
}

// Listing a host's folders retries a connection that could not be made,
// five tries with a growing wait between them (0.3 s more each time); the
// other exchanges try once. A refused port and a host whose handshake
// fails (which counts the tries) are such connections.
TEST(JoinHttp, RefusedPortRetriesForThreeSeconds) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(ts::free_port());
  std::expected<std::vector<JoinShare>, std::string> shares;
  const auto took = timed([&] { shares = list_shares(dead); });
  EXPECT_EQ(shares.error(), kReachThatDevice);
  EXPECT_GE(took, 3000ms);
  EXPECT_EQ(request_access(dead, "s", "n").error(), kReachThatDevice);
  EXPECT_EQ(poll_access(dead, "s", "r").error(), kLostConnection);
  EXPECT_EQ(list_media(dead, "s", std::nullopt).error(), kReachThisDevice);

  struct Case {
    std::string exchange;
    std::function<void(const std::string& base)> run;
    std::size_t tries;
  };
  const std::vector<Case> cases{
      {"list_shares", [](const std::string& base) { EXPECT_EQ(list_shares(base).error(), kReachThatDevice); }, 5},
      {"request_access",
       [](const std::string& base) { EXPECT_EQ(request_access(base, "s", "n").error(), kReachThatDevice); }, 1},
      {"poll_access", [](const std::string& base) { EXPECT_EQ(poll_access(base, "s", "r").error(), kLostConnection); },
       1},
      {"list_media",
       [](const std::string& base) { EXPECT_EQ(list_media(base, "s", std::nullopt).error(), kReachThisDevice); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exchange);
    FakeHost host({"close"});
    c.run(tls_base(host));
    EXPECT_EQ(host.connections(), c.tries);
  }
}

// The time-out, not the host, ends the wait (the host never answers), and
// a time-out is never retried.
TEST(JoinHttp, HostThatHangsIsNotRetried) {
  FakeHost host({"hang"});
  std::expected<std::vector<JoinShare>, std::string> shares;
  const auto took = timed([&] { shares = list_shares(host.base()); });
  EXPECT_EQ(shares.error(), kReachThatDevice);
  EXPECT_GE(took, 7900ms);
  EXPECT_EQ(host.connections(), 1u);
}

TEST(JoinHttp, StatusSentences) {
  struct Case {
    int status;
    std::string list, request, poll, media;
  };
  for (const auto& c : std::vector<Case>{
           {404, "Couldn't list folders (404 Not Found).", "Couldn't request this folder (404 Not Found).",
            "Pairing failed (404 Not Found).", "Couldn't load this folder (404 Not Found)."},
           {403, "Couldn't list folders (403 Forbidden).", "Couldn't request this folder (403 Forbidden).",
            "Pairing failed (403 Forbidden).", "Couldn't load this folder (403 Forbidden)."},
           {410, "Couldn't list folders (410 Gone).", "Couldn't request this folder (410 Gone).",
            "Pairing failed (410 Gone).", "Couldn't load this folder (410 Gone)."},
           {599, "Couldn't list folders (599 <unknown status code>).",
            "Couldn't request this folder (599 <unknown status code>).",
            "Pairing failed (599 <unknown status code>).", "Couldn't load this folder (599 <unknown status code>)."},
       }) {
    SCOPED_TRACE(c.status);
    FakeHost host({"answer", std::to_string(c.status), "{}"});
    EXPECT_EQ(list_shares(host.base()).error(), c.list);
    EXPECT_EQ(request_access(host.base(), "s", "n").error(), c.request);
    EXPECT_EQ(poll_access(host.base(), "s", "r").error(), c.poll);
    EXPECT_EQ(list_media(host.base(), "s", std::nullopt).error(), c.media);
  }
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(401), "401 Unauthorized");
}

TEST(JoinHttp, BodiesThatDoNotDecodeOrBreakOff) {
  for (const auto& mode :
       {std::vector<std::string>{"answer", "200", "not json"}, {"answer", "200", R"({"shares":null})"},
        {"answer", "200", R"({"shares":[],"shares":[]})"}}) {
    FakeHost host(mode);
    EXPECT_EQ(list_shares(host.base()).error(), kDecodeError);
  }
  FakeHost cut({"cut", "200", R"({"shares":[)"});
  const auto shares = list_shares(cut.base());
  ASSERT_FALSE(shares.has_value());
  EXPECT_NE(shares.error(), kDecodeError);
  EXPECT_NE(shares.error(), kReachThatDevice);
}

// A hostile host answers 200 and never ends its body: the listing stops
// reading at the cap and says so, instead of holding gigabytes.
TEST(JoinHttp, AnEndlessAnswerIsCutAtTheCap) {
  FakeHost endless({"endless", "200", R"({"shares":)"});
  const auto shares = list_shares(endless.base());
  ASSERT_FALSE(shares.has_value());
  EXPECT_EQ(shares.error(), kAnswerTooLarge);
  const auto media = list_media(endless.base(), "s", std::nullopt);
  ASSERT_FALSE(media.has_value());
  EXPECT_EQ(media.error(), kAnswerTooLarge);
}

TEST(JoinHttp, WhatGoesOnTheWire) {
  FakeHost host({"answer", "200", R"({"requestId":"r","code":"1","status":"pending","items":[],"shares":[]})"});
  ASSERT_TRUE(list_shares(host.base() + "///").has_value());
  ASSERT_TRUE(request_access(host.base() + "/", "share-1", "  Lap top ").has_value());
  ASSERT_TRUE(poll_access(host.base(), "share-1", "a b&c").has_value());
  ASSERT_TRUE(list_media(host.base() + "/", "share-1", std::string("")).has_value());
  ASSERT_TRUE(list_media(host.base(), "share-1", std::string("tok")).has_value());
  const auto requests = host.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0]["target"], "/api/v1/shares");
  EXPECT_EQ(requests[1]["method"], "POST");
  EXPECT_EQ(requests[1]["target"], "/api/v1/shares/share-1/pair/request");
  EXPECT_EQ(requests[1]["headers"]["content-type"], "application/json");
  EXPECT_EQ(requests[1]["body"], R"({"clientName":"  Lap top "})");
  EXPECT_EQ(requests[2]["target"], "/api/v1/shares/share-1/pair/poll?requestId=a+b%26c");
  EXPECT_EQ(requests[3]["target"], "//api/v1/shares/share-1/media");
  EXPECT_FALSE(requests[3]["headers"].contains("authorization"));
  EXPECT_EQ(requests[4]["headers"]["authorization"], "Bearer tok");
  for (const auto& request : requests) {
    EXPECT_FALSE(request["headers"].contains("user-agent")) << request.dump();
    EXPECT_FALSE(request["headers"].contains("cookie")) << request.dump();
  }
}

TEST(JoinHttp, OnlyHttpAndHttpsBases) {
  for (const std::string base : {"file:///etc", "ftp://127.0.0.1:1", "gopher://x", "127.0.0.1:7391", ""}) {
    SCOPED_TRACE(base);
    EXPECT_EQ(list_shares(base).error(), kReachThatDevice);
    EXPECT_FALSE(probe_base(base, 1s));
  }
  // A token that would add a header of its own is refused before sending.
  FakeHost host({"answer", "200", R"({"items":[]})"});
  EXPECT_EQ(list_media(host.base(), "s", std::string("t\r\nX-Injected: 1")).error(), kReachThisDevice);
  EXPECT_TRUE(host.requests().empty());
}

TEST(JoinHttp, NoRedirects) {
  FakeHost host({"answer", "302", "{}"});
  EXPECT_EQ(list_shares(host.base()).error(), "Couldn't list folders (302 Found).");
}

// A redirect is an answer like any other status: never followed, so another
// host's answer can never send the request (and its bearer token) elsewhere.
TEST(JoinHttp, RedirectsAreAnswersAndNeverFollowed) {
  FakeHost elsewhere({"answer", "200", R"({"shares":[],"requestId":"r","code":"1","status":"pending","items":[]})"});
  for (const std::string status : {"301", "302", "303", "307", "308"}) {
    SCOPED_TRACE(status);
    FakeHost host({"redirect", status, elsewhere.base() + "/api/v1/shares"});
    const std::string shown = status_text(std::stol(status));
    EXPECT_EQ(list_shares(host.base()).error(), "Couldn't list folders (" + shown + ").");
    EXPECT_EQ(request_access(host.base(), "s", "n").error(), "Couldn't request this folder (" + shown + ").");
    EXPECT_EQ(poll_access(host.base(), "s", "r").error(), "Pairing failed (" + shown + ").");
    EXPECT_EQ(list_media(host.base(), "s", std::string("tok")).error(), "Couldn't load this folder (" + shown + ").");
    // A local base that only redirects does not answer the probe.
    EXPECT_FALSE(probe_base(host.base(), 4s));
    EXPECT_EQ(host.requests().size(), 5u);
  }
  EXPECT_TRUE(elsewhere.requests().empty());
}

// The time-out covers the body too: a host that sends its head at once and
// then a byte every 0.3 s fails after the 8 s with the client's own text, on
// its one connection (a time-out is never retried). The whole body would
// take over 30 s and be a listing: the text says the time-out ended it.
TEST(JoinHttp, ASlowBodyRunsIntoTheTimeOut) {
  FakeHost host({"slow", "200", R"({"shares":[)" + std::string(100, ' ') + "]}"});
  std::expected<std::vector<JoinShare>, std::string> shares;
  const auto took = timed([&] { shares = list_shares(host.base()); });
  ASSERT_FALSE(shares.has_value());
  EXPECT_THAT(shares.error(), ::testing::HasSubstr("timed out"));
  EXPECT_NE(shares.error(), kReachThatDevice);
  EXPECT_GE(took, 7900ms);
  EXPECT_EQ(host.connections(), 1u);
}

TEST(JoinDiscovery, MapsBrowsedHostsToBases) {
  const auto hosts = discover_local([](std::chrono::milliseconds span) {
    EXPECT_EQ(span, 2500ms);
    return std::vector<core::BrowsedService>{{"Office", "10.0.0.7", 7391, "remote"}, {"Den", "10.0.0.8", 80, "local"}};
  });
  ASSERT_TRUE(hosts.has_value());
  EXPECT_EQ(*hosts, (std::vector<DiscoveredHost>{{"Office", "http://10.0.0.7:7391", "remote"},
                                                 {"Den", "http://10.0.0.8:80", "local"}}));
  const auto failed = discover_local([](std::chrono::milliseconds) {
    return std::expected<std::vector<core::BrowsedService>, std::string>(std::unexpected("mDNS daemon: gone"));
  });
  EXPECT_EQ(failed.error(), "mDNS daemon: gone");
}

// This computer's own host answers the browse like any other: the one that
// names our device id is left out, one that cannot be asked is kept.
TEST_F(RealHost, DiscoveryLeavesOutTheHostWithOurOwnDeviceId) {
  const auto info = ts::curl({host_->url("/api/v1/info")});
  ASSERT_TRUE(info.has_value()) << info.error();
  const std::string own = nlohmann::json::parse(info->body).at("deviceId");
  ASSERT_FALSE(own.empty());
  const auto closed = ts::free_port();
  const auto browse = [&](std::chrono::milliseconds) {
    return std::vector<core::BrowsedService>{{"This computer", "127.0.0.1", host_->port(), "local"},
                                             {"Silent", "127.0.0.1", closed, "local"}};
  };
  const auto ours = discover_local(browse, own);
  ASSERT_TRUE(ours.has_value()) << ours.error();
  EXPECT_EQ(*ours, (std::vector<DiscoveredHost>{{"Silent", "http://127.0.0.1:" + std::to_string(closed), "local"}}));
  const auto someone_else = discover_local(browse, "8d3e7a52-0000-4000-8000-000000000000");
  ASSERT_TRUE(someone_else.has_value());
  EXPECT_EQ(someone_else->size(), 2u);
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::desktop::join
