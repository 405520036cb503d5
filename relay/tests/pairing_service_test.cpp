// Pairing sessions in process, on a clock the test moves: the life of a
// session, its expiry, the wrong-claim limit, and the claim body.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "relay/claim_body.hpp"
#include "relay/claim_limiter.hpp"
#include "relay/pairing_service.hpp"

namespace quillet::relay {
namespace {
namespace QUILLET_SOURCE_ID {

using Poll = PairingService::PollStatus;
using Claim = PairingService::ClaimResult;
using ::testing::MatchesRegex;

// The address the desktops of these tests poll from.
constexpr std::string_view kDesktop = "192.0.2.50";

std::string wrong_code_of(const PairingService::Started& session) {
  return session.code == "000000" ? "000001" : "000000";
}

Limits pairing_limits() {
  Limits limits;
  limits.pairing_ttl = std::chrono::minutes(5);
  limits.max_wrong_claims = 3;
  limits.claim_window = std::chrono::minutes(10);
  limits.max_pairings = 4;
  return limits;
}

class Pairing : public ::testing::Test {
 protected:
  void advance(std::chrono::steady_clock::duration by) { now_ += by; }
  PairingService::Started start() {
    auto started = service_.start();
    EXPECT_TRUE(started.has_value());
    return started.value_or(PairingService::Started{});
  }

  Limits limits_ = pairing_limits();
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  PairingService service_{limits_, [this] { return now_; }};
};

TEST_F(Pairing, ASessionIsPendingThenClaimedAndHandedOutOnce) {
  const auto session = start();
  EXPECT_THAT(session.code, MatchesRegex("[0-9]{6}"));
  EXPECT_THAT(session.session_id, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"));
  EXPECT_EQ(service_.poll(kDesktop, session.session_id, session.code).status, Poll::Pending);

  EXPECT_EQ(service_.claim("10.0.0.9", session.code, R"({"name":"Phone"})"), Claim::Claimed);
  // The code is spent: a second claim finds nothing waiting.
  EXPECT_EQ(service_.claim("10.0.0.9", session.code, R"({"name":"Other"})"), Claim::WrongCode);

  const auto claimed = service_.poll(kDesktop, session.session_id, session.code);
  EXPECT_EQ(claimed.status, Poll::Claimed);
  EXPECT_EQ(claimed.host, R"({"name":"Phone"})");
  EXPECT_EQ(service_.poll(kDesktop, session.session_id, session.code).status, Poll::Unknown);
}

TEST_F(Pairing, APollNeedsTheSessionsOwnCode) {
  const auto a = start();
  const auto b = start();
  EXPECT_NE(a.code, b.code);
  EXPECT_EQ(service_.poll(kDesktop, a.session_id, b.code).status, Poll::Unknown);
  EXPECT_EQ(service_.poll(kDesktop, "no-such-session", a.code).status, Poll::Unknown);
  EXPECT_EQ(service_.poll(kDesktop, a.session_id, a.code).status, Poll::Pending);
}

TEST_F(Pairing, ExpiredSessionsAnswerExpiredCannotBeClaimedAndAreForgottenLater) {
  const auto late = start();
  advance(std::chrono::minutes(2));
  const auto fresh = start();
  advance(std::chrono::minutes(3));  // `late` is exactly five minutes old
  EXPECT_EQ(service_.poll(kDesktop, late.session_id, late.code).status, Poll::Expired);
  EXPECT_EQ(service_.claim("10.0.0.9", late.code, "{}"), Claim::WrongCode);
  EXPECT_EQ(service_.poll(kDesktop, fresh.session_id, fresh.code).status, Poll::Pending);

  // A session claimed in time is still handed out after its expiry.
  EXPECT_EQ(service_.claim("10.0.0.9", fresh.code, "{}"), Claim::Claimed);
  advance(std::chrono::minutes(2) + std::chrono::seconds(30));
  EXPECT_EQ(service_.poll(kDesktop, fresh.session_id, fresh.code).status, Poll::Claimed);

  advance(std::chrono::minutes(5));
  EXPECT_EQ(service_.poll(kDesktop, late.session_id, late.code).status, Poll::Unknown);
  EXPECT_EQ(service_.size(), 0u);
}

TEST_F(Pairing, WrongClaimsAreLimitedPerAddressForTheWindow) {
  const auto session = start();
  const std::string wrong = session.code == "000000" ? "000001" : "000000";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(service_.claim("203.0.113.7", wrong, "{}"), Claim::WrongCode);
  // Even the right code is refused to that address now; others go on.
  EXPECT_EQ(service_.claim("203.0.113.7", session.code, "{}"), Claim::Limited);
  EXPECT_EQ(service_.claim("198.51.100.2", wrong, "{}"), Claim::WrongCode);
  advance(std::chrono::minutes(10));
  EXPECT_EQ(service_.claim("203.0.113.7", wrong, "{}"), Claim::WrongCode);
}

TEST_F(Pairing, TheNumberOfSessionsIsBounded) {
  std::set<std::string> codes;
  for (int i = 0; i < 4; ++i) codes.insert(start().code);
  EXPECT_EQ(codes.size(), 4u);
  EXPECT_FALSE(service_.start().has_value());
  advance(std::chrono::minutes(7));  // expired and forgotten
  EXPECT_TRUE(service_.start().has_value());
}

TEST_F(Pairing, OneAddressHoldsAShareOfTheSessionsOnly) {
  limits_.max_pairings_per_address = 2;
  ASSERT_TRUE(service_.start("198.51.100.1").has_value());
  const auto second = service_.start("198.51.100.1");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(service_.start("198.51.100.1").error(), PairingService::StartRefusal::AddressFull);
  EXPECT_TRUE(service_.start("198.51.100.2").has_value());
  // A session handed out gives its place back.
  EXPECT_EQ(service_.claim("203.0.113.7", second->code, "{}"), Claim::Claimed);
  EXPECT_EQ(service_.poll(kDesktop, second->session_id, second->code).status, PairingService::PollStatus::Claimed);
  EXPECT_TRUE(service_.start("198.51.100.1").has_value());
}

TEST_F(Pairing, WrongClaimsFromManyAddressesTogetherAreBounded) {
  limits_.max_wrong_claims_total = 5;
  PairingService service{limits_, [this] { return now_; }};
  const auto start_one = [&] { return service.start().value_or(PairingService::Started{}); };
  const auto session = start_one();
  const std::string wrong = session.code == "000000" ? "000001" : "000000";
  for (int n = 0; n < 5; ++n) {
    EXPECT_EQ(service.claim("198.51.100." + std::to_string(n), wrong, "{}"), Claim::WrongCode);
  }
  // Past the bound a new address's guess is refused unseen, and so is the
  // right code: any claim may be a guess.
  EXPECT_EQ(service.claim("198.51.100.200", session.code, "{}"), Claim::Limited);
  advance(std::chrono::minutes(4));
  EXPECT_EQ(service.claim("198.51.100.201", session.code, "{}"), Claim::Limited);
  advance(std::chrono::minutes(1));
  EXPECT_EQ(service.poll(kDesktop, session.session_id, session.code).status, PairingService::PollStatus::Expired);
  advance(std::chrono::minutes(6));
  const auto fresh = start_one();
  EXPECT_EQ(service.claim("198.51.100.202", fresh.code, "{}"), Claim::Claimed);
}

// The link carries the session id as well as the code: what others guess
// wrong never refuses it, while the session's own wrong codes are bounded.
TEST_F(Pairing, AClaimFromThePairingLinkIsNeverHeldBackByOthersGuesses) {
  limits_.max_wrong_claims_total = 5;
  PairingService service{limits_, [this] { return now_; }};
  const auto session = service.start().value_or(PairingService::Started{});
  const std::string wrong = session.code == "000000" ? "000001" : "000000";
  for (int n = 0; n < 5; ++n) {
    EXPECT_EQ(service.claim("198.51.100." + std::to_string(n), wrong, "{}"), Claim::WrongCode);
  }
  EXPECT_EQ(service.claim("198.51.100.200", session.code, "{}"), Claim::Limited);
  EXPECT_EQ(service.claim_by_link(session.session_id, session.code, R"({"name":"Phone"})"), Claim::Claimed);
  EXPECT_EQ(service.poll(kDesktop, session.session_id, session.code).host, R"({"name":"Phone"})");

  // One who knows a session's id but not its code guesses max_wrong_claims
  // times, then the session takes no more claims by link.
  const auto other = service.start().value_or(PairingService::Started{});
  const std::string miss = other.code == "000000" ? "000001" : "000000";
  for (std::size_t n = 0; n < limits_.max_wrong_claims; ++n) {
    EXPECT_EQ(service.claim_by_link(other.session_id, miss, "{}"), Claim::WrongCode);
  }
  EXPECT_EQ(service.claim_by_link(other.session_id, other.code, "{}"), Claim::WrongCode);
  // A session claimed, expired or unknown takes none either.
  EXPECT_EQ(service.claim_by_link(session.session_id, session.code, "{}"), Claim::WrongCode);
  EXPECT_EQ(service.claim_by_link("no-such-session", session.code, "{}"), Claim::WrongCode);
  const auto late = service.start().value_or(PairingService::Started{});
  advance(limits_.pairing_ttl);
  EXPECT_EQ(service.claim_by_link(late.session_id, late.code, "{}"), Claim::WrongCode);
}

// A wrong code at the poll spends the session's own bound, shared with its
// claims by link, and the polling address's own, shared with its typed
// claims; never the total of all addresses, which keeps everyone's typed
// claims going.
TEST_F(Pairing, WrongPollsSpendTheSessionsBoundAndThePollersOwnButNotEveryones) {
  limits_.max_wrong_claims_total = 2;
  limits_.max_pairings = 10;
  PairingService service{limits_, [this] { return now_; }};
  const auto start_one = [&] { return service.start().value_or(PairingService::Started{}); };
  const auto closed = start_one();
  const auto by_link = start_one();
  const auto open = start_one();
  const auto spare = start_one();

  // Three addresses, one wrong code each, spend `closed`'s bound of three:
  // its code finds it no more, by poll or by any claim.
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(service.poll("203.0.113." + std::to_string(n), closed.session_id, wrong_code_of(closed)).status,
              Poll::Unknown);
  }
  EXPECT_EQ(service.poll(kDesktop, closed.session_id, closed.code).status, Poll::Unknown);
  EXPECT_EQ(service.claim_by_link(closed.session_id, closed.code, "{}"), Claim::WrongCode);
  EXPECT_EQ(service.claim("198.51.100.1", closed.code, "{}"), Claim::WrongCode);
  // Claims by link and polls count together.
  EXPECT_EQ(service.claim_by_link(by_link.session_id, wrong_code_of(by_link), "{}"), Claim::WrongCode);
  EXPECT_EQ(service.claim_by_link(by_link.session_id, wrong_code_of(by_link), "{}"), Claim::WrongCode);
  EXPECT_EQ(service.poll("203.0.113.9", by_link.session_id, wrong_code_of(by_link)).status, Poll::Unknown);
  EXPECT_EQ(service.poll(kDesktop, by_link.session_id, by_link.code).status, Poll::Unknown);

  // One address's own bound: two wrong polls and one wrong claim, then it
  // is refused whatever it asks, the right code included.
  const std::string guesser = "203.0.113.50";
  EXPECT_EQ(service.poll(guesser, open.session_id, wrong_code_of(open)).status, Poll::Unknown);
  EXPECT_EQ(service.poll(guesser, spare.session_id, wrong_code_of(spare)).status, Poll::Unknown);
  EXPECT_EQ(service.claim(guesser, "999999", "{}"), Claim::WrongCode);
  EXPECT_EQ(service.poll(guesser, open.session_id, open.code).status, Poll::Limited);
  EXPECT_EQ(service.poll(guesser, "no-such-session", open.code).status, Poll::Limited);
  EXPECT_EQ(service.claim(guesser, open.code, "{}"), Claim::Limited);
  EXPECT_EQ(service.poll(kDesktop, open.session_id, open.code).status, Poll::Pending);

  // Everyone's total of two went to the two typed claims alone (the closed
  // code's and the guesser's): had the six wrong polls before them counted,
  // both would have been refused.
  EXPECT_EQ(service.claim("198.51.100.2", open.code, "{}"), Claim::Limited);
}

// Wrong polls from more addresses than the limiter tracks (each session
// closed after its own bound) refuse nobody: a new address polls its
// session and a phone claims it by a typed code.
TEST_F(Pairing, WrongPollsFromMoreAddressesThanAreTrackedRefuseNobody) {
  const std::size_t sessions = ClaimLimiter::kMaxTracked / limits_.max_wrong_claims + 1;
  limits_.max_pairings = sessions + 1;
  limits_.max_pairings_per_address = sessions + 1;
  PairingService service{limits_, [this] { return now_; }};
  const auto good = service.start().value_or(PairingService::Started{});
  std::size_t party = 0;
  for (std::size_t n = 0; n < sessions; ++n) {
    const auto guessed = service.start().value_or(PairingService::Started{});
    for (std::size_t guess = 0; guess < limits_.max_wrong_claims; ++guess) {
      ASSERT_EQ(service.poll("party-" + std::to_string(++party), guessed.session_id, wrong_code_of(guessed)).status,
                Poll::Unknown);
    }
  }
  EXPECT_EQ(service.poll(kDesktop, good.session_id, good.code).status, Poll::Pending);
  EXPECT_EQ(service.claim("198.51.100.7", good.code, R"({"name":"Phone"})"), Claim::Claimed);
  EXPECT_EQ(service.poll(kDesktop, good.session_id, good.code).host, R"({"name":"Phone"})");
}

TEST(ClaimBody, KeepsTheHostRecordAsSent) {
  struct Case {
    std::string body;
    std::string code;
    std::string host;
  };
  const std::vector<Case> cases = {
      {R"({"code":"123456","host":{"name":"Ph\u00f6ne", "shares" : [ {"id":"a"} ]}})", "123456",
       R"({"name":"Ph\u00f6ne", "shares" : [ {"id":"a"} ]})"},
      {R"( { "host" : {"x":"}\"{"} , "extra":[1,{"host":2}], "code":"1" } )", "1", R"({"x":"}\"{"})"},
      {R"({"\u0068ost":{"a":1},"code":"2"})", "2", R"({"a":1})"},
      {R"(["3",{"relayBase":"https://r/h/x"}])", "3", R"({"relayBase":"https://r/h/x"})"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_claim_body(c.body);
    ASSERT_TRUE(parsed.has_value()) << c.body;
    EXPECT_EQ(parsed->code, c.code);
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_FALSE(parsed->session_id.has_value()) << c.body;
  }
  // From the pairing link, with the session it names.
  for (const std::string body : {R"({"sessionId":"s-1","code":"4","host":{}})", R"(["4",{},"s-1"])"}) {
    auto parsed = parse_claim_body(body);
    ASSERT_TRUE(parsed.has_value()) << body;
    EXPECT_EQ(parsed->code, "4");
    EXPECT_EQ(parsed->session_id, "s-1");
  }
}

TEST(ClaimBody, RefusesWhatIsNotAClaim) {
  const std::vector<std::pair<std::string, ClaimBodyError>> cases = {
      {"", ClaimBodyError::Malformed},
      {R"({"code":"1"})", ClaimBodyError::Malformed},
      {R"({"code":1,"host":{}})", ClaimBodyError::Malformed},
      {R"({"code":"1","host":{},"code":"2"})", ClaimBodyError::Malformed},
      {R"({"code":"1","host":{}} x)", ClaimBodyError::Malformed},
      {R"({"code":"1","host":{"a":"\xff"}})", ClaimBodyError::Malformed},
      {R"({"code":"1","host":[1]})", ClaimBodyError::HostNotObject},
      {R"({"code":"1","host":null})", ClaimBodyError::HostNotObject},
      {R"({"code":"1","host":"{}"})", ClaimBodyError::HostNotObject},
      {R"({"code":"1","host":{},"sessionId":7})", ClaimBodyError::Malformed},
  };
  for (const auto& [body, error] : cases) {
    auto parsed = parse_claim_body(body);
    ASSERT_FALSE(parsed.has_value()) << body;
    EXPECT_EQ(parsed.error(), error) << body;
  }
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::relay
