// The pairing service over HTTP with curl as the desktop and the phone:
// start, poll, claim, the record handed back once as the phone wrote it,
// expiry, and the limits on claims and on polls.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <string>
#include <thread>
#include <utility>

#include "relay/tests/raw_client.hpp"
#include "relay/tests/relay_fixture.hpp"
#include "tests/support/curl.hpp"

namespace quillet::test_support {
namespace {
namespace QUILLET_SOURCE_ID {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

class PairingService : public RelayTest {
 protected:
  CurlAnswer request(std::vector<std::string> args) {
    auto answer = curl(std::move(args));
    EXPECT_TRUE(answer.has_value()) << answer.error();
    return answer.value_or(CurlAnswer{});
  }
  std::pair<std::string, std::string> start_session() {
    const auto started = request({"-X", "POST", relay_->url("/api/tv/pair")});
    EXPECT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(started.header("cache-control"), "no-store");
    const auto json = nlohmann::json::parse(started.body, nullptr, false);
    EXPECT_TRUE(json.is_object()) << started.body;
    if (!json.is_object()) return {};
    return {json.value("sessionId", ""), json.value("code", "")};
  }
  CurlAnswer poll(const std::string& session, const std::string& code, const std::string& from = "127.0.0.1") {
    return request({"--interface", from, "-G", "--data-urlencode", "sessionId=" + session, "--data-urlencode",
                    "code=" + code, relay_->url("/api/tv/pair")});
  }
  CurlAnswer claim(const std::string& body) {
    return request({"-H", "content-type: application/json", "--data-binary", body, relay_->url("/api/tv/pair/claim")});
  }
};

TEST_F(PairingService, APhoneClaimReachesTheDesktopOnceAsThePhoneWroteIt) {
  start_relay();
  const auto [session, code] = start_session();
  EXPECT_THAT(code, MatchesRegex("[0-9]{6}"));
  const auto pending = poll(session, code);
  EXPECT_EQ(pending.status, 200);
  EXPECT_EQ(pending.body, R"({"status":"pending","host":null})");

  const std::string host =
      R"({"name":"Ana's phone","relayBase":"https://relay.example.org/h/phone-1","token":"t0k","shares":[{"id":"s1"}],"extra":{"kept":true}})";
  const auto claimed = claim(R"({"code":")" + code + R"(","host":)" + host + "}");
  EXPECT_EQ(claimed.status, 200) << claimed.body;

  const auto collected = poll(session, code);
  EXPECT_EQ(collected.status, 200);
  EXPECT_EQ(collected.body, R"({"status":"claimed","host":)" + host + "}");
  EXPECT_EQ(poll(session, code).status, 404);
  EXPECT_THAT(relay_->log(), Not(HasSubstr("t0k")));
  EXPECT_THAT(relay_->log(), Not(HasSubstr(session)));
}

TEST_F(PairingService, AnExpiredSessionAnswers410AndCannotBeClaimed) {
  start_relay({"--pairing-ttl", "500ms"});
  const auto [session, code] = start_session();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const auto expired = poll(session, code);
  EXPECT_EQ(expired.status, 410);
  EXPECT_EQ(claim(R"({"code":")" + code + R"(","host":{}})").status, 404);
}

TEST_F(PairingService, ClaimsAreCheckedAndWrongOnesLimitedPerAddress) {
  start_relay({"--max-wrong-claims", "2", "--max-claim-bytes", "1KiB"});
  const auto [session, code] = start_session();
  const std::string wrong = code == "000000" ? "000001" : "000000";

  EXPECT_EQ(claim(R"({"code":")" + code + R"(","host":[]})").status, 400);
  EXPECT_EQ(claim(R"({"code":")" + code + R"("})").status, 400);
  EXPECT_EQ(claim(R"({"code":")" + code + R"(","host":{"pad":")" + std::string(2000, 'p') + R"("}})").status, 413);
  EXPECT_EQ(request({"-X", "DELETE", relay_->url("/api/tv/pair")}).status, 405);
  EXPECT_EQ(poll(session, "", "127.0.0.5").status, 404);
  EXPECT_EQ(request({relay_->url("/api/tv/pair?sessionId=" + session)}).status, 400);

  EXPECT_EQ(claim(R"({"code":")" + wrong + R"(","host":{}})").status, 404);
  EXPECT_EQ(claim(R"({"code":")" + wrong + R"(","host":{}})").status, 404);
  const auto limited = claim(R"({"code":")" + code + R"(","host":{}})");
  EXPECT_EQ(limited.status, 429);
  EXPECT_TRUE(limited.header("retry-after").has_value());
  // The session still waits for its own phone, and its desktop elsewhere
  // polls it; the guessing address is refused its polls too, since a poll
  // is a guess as well.
  EXPECT_EQ(poll(session, code, "127.0.0.3").body, R"({"status":"pending","host":null})");
  EXPECT_EQ(poll(session, code).status, 429);
}

// 127.0.0.N are all this machine: each stands for one address of the public.
TEST_F(PairingService, AFewAddressesCannotFillTheSessions) {
  start_relay({"--max-pairings-per-address", "3"});
  const auto start_from = [&](const std::string& address) {
    return request({"--interface", address, "-X", "POST", relay_->url("/api/tv/pair")});
  };
  for (int n = 0; n < 3; ++n) EXPECT_EQ(start_from("127.0.0.2").status, 200);
  const auto refused = start_from("127.0.0.2");
  EXPECT_EQ(refused.status, 429);
  EXPECT_THAT(refused.body, HasSubstr("from your address"));
  EXPECT_TRUE(refused.header("retry-after").has_value());
  // A television elsewhere still starts its session.
  EXPECT_EQ(start_from("127.0.0.3").status, 200);
}

TEST_F(PairingService, GuessedClaimsFromManyAddressesAreBoundedTogether) {
  start_relay({"--max-wrong-claims", "10", "--max-wrong-claims-total", "8"});
  const auto [session, code] = start_session();
  const std::string wrong = code == "000000" ? "000001" : "000000";
  const auto claim_from = [&](const std::string& address, const std::string& guess) {
    return request({"--interface", address, "-H", "content-type: application/json", "--data-binary",
                    R"({"code":")" + guess + R"(","host":{}})", relay_->url("/api/tv/pair/claim")})
        .status;
  };
  // Each address guesses once, far below its own limit.
  for (int n = 0; n < 8; ++n) EXPECT_EQ(claim_from("127.0.1." + std::to_string(n + 1), wrong), 404);
  EXPECT_EQ(claim_from("127.0.1.100", wrong), 429);
  EXPECT_EQ(claim_from("127.0.1.101", code), 429);
  EXPECT_EQ(poll(session, code).body, R"({"status":"pending","host":null})");
}

// Fifty wrong claims from five addresses spend the bound of all claims by
// a typed code; the phone that scanned the television's link still claims
// it, since the link names the session too.
TEST_F(PairingService, AClaimFromThePairingLinkSucceedsAfterFiftyWrongClaims) {
  start_relay();
  const auto [session, code] = start_session();
  const std::string wrong = code == "000000" ? "000001" : "000000";
  const auto claim_from = [&](const std::string& address, const std::string& body) {
    return request({"--interface", address, "-H", "content-type: application/json", "--data-binary", body,
                    relay_->url("/api/tv/pair/claim")})
        .status;
  };
  for (int address = 1; address <= 5; ++address) {
    for (int n = 0; n < 10; ++n) {
      EXPECT_EQ(claim_from("127.0.2." + std::to_string(address), R"({"code":")" + wrong + R"(","host":{}})"), 404);
    }
  }
  EXPECT_EQ(claim_from("127.0.2.9", R"({"code":")" + code + R"(","host":{}})"), 429);
  const std::string host = R"({"name":"Ana's phone","token":"t0k"})";
  EXPECT_EQ(claim_from("127.0.2.9", R"({"sessionId":")" + session + R"(","code":")" + code + R"(","host":)" + host +
                                        "}"),
            200);
  EXPECT_EQ(poll(session, code).body, R"({"status":"claimed","host":)" + host + "}");
}

// A public client on one keep-alive connection from `source`.
class KeepAliveClient {
 public:
  KeepAliveClient(const std::string& source, std::uint16_t port) : fd_(connect_from(source, port)) {}
  // The status of the answer to GET `target`; 0 when none came.
  int get(const std::string& target) {
    if (!send_all(fd_.get(), "GET " + target + " HTTP/1.1\r\nHost: relay\r\n\r\n")) return 0;
    std::size_t end = 0;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return 0;
    }
    const std::string head = in_.substr(0, end + 4);
    const auto length_at = head.find("content-length: ");
    const std::size_t length = length_at == std::string::npos ? 0 : std::stoul(head.substr(length_at + 16));
    while (in_.size() < end + 4 + length) {
      if (!fill()) return 0;
    }
    in_.erase(0, end + 4 + length);
    return head.size() > 12 ? std::stoi(head.substr(9, 3)) : 0;
  }

 private:
  bool fill() {
    const std::string more = read_some(fd_.get(), std::chrono::seconds(10));
    if (more.empty() || more == "closed") return false;
    in_ += more;
    return true;
  }
  core::FileDescriptor fd_;
  std::string in_;
};

// Whoever learnt a session's id polls it with guessed codes from a thousand
// addresses, each far below its own bound: of 10,000 polls, the right code
// among them, none finds the session. Its ten wrong codes closed it to its
// code: neither the right code's poll, nor the phone's claim by link, nor
// a typed claim finds it from then on. One address past its own bound is
// refused its polls with 429, whatever the code.
TEST_F(PairingService, TenThousandGuessedPollsNeverFindTheCode) {
  start_relay();
  const auto [session, code] = start_session();
  const auto target = [&](const std::string& id, int guess) {
    return fmt::format("/api/tv/pair?sessionId={}&code={:06}", id, guess);
  };
  const int right = std::stoi(code);
  std::size_t found = 0;
  for (int party = 0; party < 1000; ++party) {
    KeepAliveClient guesser(fmt::format("127.2.{}.{}", party / 250, 1 + party % 250), relay_->port());
    for (int n = 0; n < 10; ++n) {
      // The 5,001st guess is the right code.
      const int guess = (right + 1'000'000 - 5'000 + party * 10 + n) % 1'000'000;
      const int status = guesser.get(target(session, guess));
      EXPECT_EQ(status, 404) << "guess " << party * 10 + n << (guess == right ? ", the right code" : "");
      if (status != 404) ++found;
    }
  }
  EXPECT_EQ(found, 0u);
  EXPECT_EQ(poll(session, code, "127.0.0.3").status, 404);
  const auto claim_with = [&](const std::string& body) {
    return request({"--interface", "127.0.0.4", "-H", "content-type: application/json", "--data-binary", body,
                    relay_->url("/api/tv/pair/claim")});
  };
  EXPECT_EQ(claim_with(R"({"sessionId":")" + session + R"(","code":")" + code + R"(","host":{}})").status, 404);
  EXPECT_EQ(claim_with(R"({"code":")" + code + R"(","host":{}})").status, 404);

  const auto [other, other_code] = start_session();
  const auto [third, third_code] = start_session();
  KeepAliveClient guesser("127.0.0.9", relay_->port());
  const int other_right = std::stoi(other_code);
  for (int n = 1; n <= 5; ++n) EXPECT_EQ(guesser.get(target(other, (other_right + n) % 1'000'000)), 404);
  for (int n = 1; n <= 5; ++n) EXPECT_EQ(guesser.get(target(third, (std::stoi(third_code) + n) % 1'000'000)), 404);
  EXPECT_EQ(guesser.get(target(other, other_right)), 429);
  const auto limited = poll(other, other_code, "127.0.0.9");
  EXPECT_EQ(limited.status, 429);
  EXPECT_TRUE(limited.header("retry-after").has_value());
  // Five wrong codes each left both sessions open: their desktops find them.
  EXPECT_EQ(poll(other, other_code, "127.0.0.3").body, R"({"status":"pending","host":null})");
  EXPECT_EQ(poll(third, third_code, "127.0.0.3").body, R"({"status":"pending","host":null})");
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::test_support
