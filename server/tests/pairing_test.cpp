/*
 * Drives the pairing of devices with shares on a ServerState whose clock is moved by hand. Two
 * paths lead to a client with a token: start_pairing() followed by confirm_pairing() with the PIN
 * or the share's password, and request_pairing(), which the host approves or denies by code while
 * the device polls by request id. Both paths run into budgets, caps and lifetimes that the tests
 * use up on purpose. State and test share one clock, so advancing it ages sessions, requests and
 * guesses without sleeping. Results are read back through the client, device and activity lists,
 * and in places from the database.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/random.hpp"
#include "server/server_state.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/server_facts.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::server {
namespace {
namespace QUILLET_SOURCE_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::ShareMode;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;
using test_support::fixed_moment;
using test_support::make_info;
using test_support::make_share;
using test_support::kPeer;
using test_support::ManualClock;
using test_support::TempDir;

constexpr std::string_view kPin = "123456";  // make_info's master PIN

// Tests that loop over cases build a new state for each case but mostly keep this one clock, so
// time adds up across cases while sessions and budgets start afresh. A case may therefore rely on
// how far it advances the clock, not on the absolute time. No database is attached unless a test
// does so itself.
class PairingTest : public testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(fixed_moment());

  static PeerKey peer(int n) { return PeerKey{"192.168.1." + std::to_string(n)}; }

  std::shared_ptr<ServerState> make_state(bool pairing_required = true) {
    // The shares differ in what opens them: "pw" takes its password or the PIN, "empty" has a
    // blank password that must not count as one, and "ro" is read-only and is confirmed with the
    // PIN. Tests that want to spend just the PIN's budget use "ro", since a wrong guess on "pw"
    // counts against its password too.
    return ServerState::create(make_info(pairing_required),
                               {make_share("pw", "Photos", ShareMode::Local, false, "secret"),
                                make_share("empty", "Empty", ShareMode::Local, false, ""),
                                make_share("ro", "Docs", ShareMode::Remote, true)},
                               clock_);
  }
};

TEST_F(PairingTest, ConfirmCases) {
  struct Case {
    std::string name;
    bool pairing_required;
    std::string session_share;  // the share the session is started for
    std::string confirm_share;  // the share named by the confirm
    std::string pin;
    bool made_up_id;
    std::optional<PairingError> error;
  };
  // The expected errors also fix an order of checks. An unknown share is reported even though the
  // session and the PIN are good. With pairing on, a session that doesn't fit is reported after
  // the secret has passed; a wrong secret with a made-up id gives InvalidPin instead, as a later
  // test shows. With pairing off the secret is not looked at, but the session must still exist and
  // belong to the share named.
  const Case cases[] = {
      {"master PIN", true, "pw", "pw", std::string(kPin), false, std::nullopt},
      {"share password", true, "pw", "pw", "secret", false, std::nullopt},
      {"wrong PIN", true, "pw", "pw", "654321", false, PairingError::InvalidPin},
      {"PIN of different length", true, "pw", "pw", "12345", false, PairingError::InvalidPin},
      {"empty password accepts nothing but the PIN", true, "empty", "empty", "", false,
       PairingError::InvalidPin},
      {"empty password share with the PIN", true, "empty", "empty", std::string(kPin), false, std::nullopt},
      {"password of another share", true, "ro", "ro", "secret", false, PairingError::InvalidPin},
      {"session of another share", true, "pw", "ro", std::string(kPin), false,
       PairingError::UnknownPairingId},
      {"unknown pairing id", true, "pw", "pw", std::string(kPin), true, PairingError::UnknownPairingId},
      {"unknown share", true, "pw", "nope", std::string(kPin), false, PairingError::UnknownShare},
      {"pairing off takes any PIN", false, "pw", "pw", "whatever", false, std::nullopt},
      {"pairing off still needs the session", false, "pw", "pw", "whatever", true,
       PairingError::UnknownPairingId},
      {"pairing off, session of another share", false, "pw", "ro", "", false, PairingError::UnknownPairingId},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = make_state(c.pairing_required);
    const auto session = state->start_pairing(c.session_share, kPeer);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->size(), 36u);
    // The made-up id has the length and form of a real one, so it is refused for being unknown and
    // not for its shape.
    const std::string id = c.made_up_id ? "00000000-0000-4000-8000-000000000001" : *session;
    auto result = state->confirm_pairing(c.confirm_share, id, c.pin, "Phone", "2025-03-01T09:15:02Z", kPeer);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
      // A refusal must leave no trace: no client, no connected device and no entry in the activity
      // log.
      EXPECT_EQ(state->connected_devices(), 0u);
      EXPECT_THAT(state->clients(), IsEmpty());
      EXPECT_THAT(state->recent_activity(), IsEmpty());
      // A refused confirm leaves the session usable for its own share.
      EXPECT_TRUE(state->confirm_pairing(c.session_share, *session, kPin, "Phone", "", kPeer));
      continue;
    }
    ASSERT_TRUE(result) << pairing_error_text(result.error());
    EXPECT_EQ(result->token.size(), 64u);
    EXPECT_EQ(result->client_id.size(), 36u);
    EXPECT_TRUE(state->token_valid_for(result->token, c.confirm_share));
    EXPECT_EQ(state->client_name_for_token(result->token), "Phone");
    EXPECT_EQ(state->connected_devices(), 1u);
    const std::string share_name = state->share(c.confirm_share)->name;
    EXPECT_THAT(state->clients(),
                ElementsAre(PairedDevice{"Phone", share_name, "2025-03-01T09:15:02Z", false}));
    // The client keeps the time text the caller passed, while activity is stamped from the state's
    // clock. The two read the same here because the clock starts at that very moment; the online
    // test further down passes a time in the year 2000 and shows them apart.
    EXPECT_THAT(state->recent_activity(), ElementsAre(ActivityEvent{"2025-03-01T09:15:02Z", "paired", "Phone",
                                                                    share_name, "paired this device"}));
    // One session yields one client.
    auto again = state->confirm_pairing(c.confirm_share, *session, kPin, "Phone", "", kPeer);
    // The PIN is right, so this refusal comes from the session being used up by the first
    // confirmation.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), PairingError::UnknownPairingId);
  }
}

TEST_F(PairingTest, ErrorTexts) {
  EXPECT_EQ(pairing_error_text(PairingError::UnknownShare), "unknown share");
  EXPECT_EQ(pairing_error_text(PairingError::InvalidPin), "invalid pin or password");
  EXPECT_EQ(pairing_error_text(PairingError::UnknownPairingId), "unknown pairing id");
  EXPECT_EQ(pairing_error_text(PairingError::TooManyAttempts), "too many attempts, try again later");
  EXPECT_EQ(pairing_error_text(PairingError::TooManyPendingRequests), "too many pending requests");
}

TEST_F(PairingTest, ReadOnlyShareGivesReadOnlyClients) {
  auto state = make_state();
  auto session = state->start_pairing("ro", kPeer);
  ASSERT_TRUE(state->confirm_pairing("ro", *session, kPin, "Phone", "p", kPeer));
  // create_client() does not refuse an unknown share, unlike start_pairing(). The client it makes
  // is listed with an empty share name and as read-only, the narrower of the two permissions.
  state->create_client("missing-share", "Ghost", "g");
  EXPECT_THAT(state->clients(), UnorderedElementsAre(PairedDevice{"Phone", "Docs", "p", true},
                                                     PairedDevice{"Ghost", "", "g", true}));
  EXPECT_EQ(state->start_pairing("missing-share", kPeer).error(), PairingError::UnknownShare);
}

// Anyone on the network may open sessions; past the overall bound a new one
// is refused and none of the open ones closes, whoever opened it: many
// addresses together cannot end a device's pairing in progress. Sessions
// that ended leave room.
TEST_F(PairingTest, PastTheOverallBoundNewSessionsAreRefusedAndOpenOnesStay) {
  auto state = make_state();
  std::vector<std::string> opened;
  // Opened first, so it would be the first to go if the overall bound closed the oldest session.
  // It also takes one place of that bound, hence the minus one in the count below.
  const std::string device = *state->start_pairing("pw", peer(200));
  // 20 addresses with their own bound's worth each: more than the overall one.
  for (int address = 0; address < 20; ++address) {
    for (std::size_t i = 0; i < ServerState::kOpenPairingSessionsPerPeer; ++i) {
      // Each address stays within its own cap, so no session is closed on that account.
      // Alternating the shares shows that the overall bound counts across them.
      auto session = state->start_pairing(i % 2 == 0 ? "pw" : "ro", peer(address));
      if (session) {
        opened.push_back(*session);
      } else {
        EXPECT_EQ(session.error(), PairingError::TooManyPairingSessions);
      }
    }
  }
  EXPECT_EQ(opened.size(), ServerState::kOpenPairingSessions - 1);
  // peer(201) has no session yet, so its own cap cannot be the cause of the refusal.
  EXPECT_EQ(state->start_pairing("pw", peer(201)).error(), PairingError::TooManyPairingSessions);
  EXPECT_TRUE(state->confirm_pairing("pw", device, kPin, "Phone", "", peer(200)));
  // Its confirmation made room for one more.
  const auto next = state->start_pairing("ro", peer(201));
  ASSERT_TRUE(next);
  EXPECT_TRUE(state->confirm_pairing("ro", *next, kPin, "Tablet", "", peer(201)));
  // The oldest session of the flood is still open too: i was 0 when it was made, so it belongs to
  // "pw" and peer(0).
  EXPECT_TRUE(state->confirm_pairing("pw", opened.front(), kPin, "Laptop", "", peer(0)));
}

// One peer opening sessions without end closes only its own oldest ones.
TEST_F(PairingTest, OpenSessionsAreCappedPerPeer) {
  auto state = make_state();
  const std::string others = *state->start_pairing("pw", peer(2));
  std::vector<std::string> own;
  // Two more than the cap means that two sessions must go. They are own[0] on "pw" and own[1] on
  // "ro", so the cap counts a peer's sessions over both shares and closes the oldest first.
  for (std::size_t i = 0; i < ServerState::kOpenPairingSessionsPerPeer + 2; ++i) {
    own.push_back(*state->start_pairing(i % 2 == 0 ? "pw" : "ro", peer(1)));
  }
  // The PIN is right, so the error can come just from the session having been closed.
  EXPECT_EQ(state->confirm_pairing("pw", own[0], kPin, "Old", "", peer(1)).error(),
            PairingError::UnknownPairingId);
  EXPECT_EQ(state->confirm_pairing("ro", own[1], kPin, "Old", "", peer(1)).error(),
            PairingError::UnknownPairingId);
  // own[2] is the oldest session that still fits under the cap; together with the newest one it
  // shows that both ends of the kept range work.
  EXPECT_TRUE(state->confirm_pairing("pw", own[2], kPin, "Phone", "", peer(1)));
  EXPECT_TRUE(state->confirm_pairing("ro", own.back(), kPin, "Phone", "", peer(1)));
  EXPECT_TRUE(state->confirm_pairing("pw", others, kPin, "Tablet", "", peer(2)));
}

// Wrong guesses from many addresses that spend the host PIN's budget are
// told once per episode, with the number of addresses that guessed; the
// episode lasts while the budget is spent again within kPinGuessingQuiet of
// opening.
TEST_F(PairingTest, ASpentHostPinBudgetIsToldOncePerEpisode) {
  auto state = make_state();
  std::vector<std::size_t> told;
  state->on_pin_guessing([&](std::size_t addresses) { told.push_back(addresses); });
  test_support::LogCapture log;
  // Opens a new session for each guess, so that the limit of five wrong PINs in one session does
  // not get in the way. The share "ro" makes the guess count against the host PIN without a
  // password being involved.
  const auto guess = [&](int from, std::string_view pin) {
    const auto session = *state->start_pairing("ro", peer(from));
    return state->confirm_pairing("ro", session, pin, "Phone", "", peer(from));
  };
  // Three addresses, the first guessing four times.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(guess(1, "000000").error(), PairingError::InvalidPin);
  // Starts at 4 for the guesses already made and stops one short of the budget. Peers 2 and 3 take
  // turns, which keeps each of them within its own smaller budget; otherwise the answer would be
  // TooManyAttempts.
  for (std::size_t i = 4; i + 1 < ServerState::kHostPinWrongGuesses; ++i) {
    ASSERT_EQ(guess(2 + static_cast<int>(i % 2), "000000").error(), PairingError::InvalidPin);
  }
  EXPECT_TRUE(told.empty());
  // This guess uses up the budget but is still compared and answered InvalidPin; the refusals
  // start with the next one. It comes from a fourth address, so the callback reports 4 although
  // far more guesses than that were made.
  EXPECT_EQ(guess(4, "000000").error(), PairingError::InvalidPin);  // the last the budget gives
  EXPECT_THAT(told, ElementsAre(4u));
  // Guesses while it is spent, the right PIN included, tell nothing more.
  EXPECT_EQ(guess(5, std::string(kPin)).error(), PairingError::TooManyAttempts);
  EXPECT_EQ(guess(6, "000000").error(), PairingError::TooManyAttempts);
  EXPECT_THAT(told, ElementsAre(4u));

  // Guessing that spends it again each time it opens, the whole budget at
  // once a window and a second apart, is the same episode.
  int next = 10;
  // Spends a full budget from addresses used once each, then makes one guess more to prove that
  // the PIN is closed. The address counter runs on between calls, so no peer meets its own budget.
  const auto spend = [&] {
    for (std::size_t i = 0; i < ServerState::kHostPinWrongGuesses; ++i) {
      ASSERT_EQ(guess(next++, "000000").error(), PairingError::InvalidPin);
    }
    EXPECT_EQ(guess(next++, "000000").error(), PairingError::TooManyAttempts);
  };
  for (int round = 0; round < 3; ++round) {
    // One second past the window the earlier guesses have expired and the budget is open again,
    // far too briefly to count as quiet.
    clock_->advance(ServerState::kWrongPinWindow + 1s);
    spend();
  }
  // Open a second short of the quiet time: still the same episode, which
  // this spending draws out.
  clock_->advance(ServerState::kWrongPinWindow + ServerState::kPinGuessingQuiet - 1s);
  // The budget opens when the window has passed, so at this point it has been open for the quiet
  // time less one second. The right PIN proves that it is open and does not count as a wrong
  // guess.
  EXPECT_TRUE(guess(7, std::string(kPin)));
  spend();
  EXPECT_THAT(told, ElementsAre(4u));
  const auto warnings = log.events(core::log::Level::Warn, "quillet_server::state");
  // The log follows the same rule as the callback: one warning for an episode, carrying the same
  // number of addresses.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(*warnings[0].field("addresses"), "4");

  // Open for the whole quiet time: spending it is a new episode.
  clock_->advance(ServerState::kWrongPinWindow + ServerState::kPinGuessingQuiet);
  spend();
  // The second episode counts its own addresses afresh. Each of its guesses came from a new peer,
  // so the number of addresses equals the budget.
  EXPECT_THAT(told, ElementsAre(4u, ServerState::kHostPinWrongGuesses));
  EXPECT_EQ(log.events(core::log::Level::Warn, "quillet_server::state").size(), 2u);
}

TEST_F(PairingTest, WrongPinsEndASessionAfterFive) {
  auto state = make_state();
  // A correct PIN after one wrong try still succeeds.
  auto retried = *state->start_pairing("pw", peer(1));
  EXPECT_EQ(state->confirm_pairing("pw", retried, "000000", "Phone", "", peer(1)).error(),
            PairingError::InvalidPin);
  EXPECT_TRUE(state->confirm_pairing("pw", retried, kPin, "Phone", "", peer(1)));

  // The guesses come from two addresses, so that neither spends its own
  // budget (kPeerWrongGuesses) before the session ends.
  const auto session = *state->start_pairing("pw", peer(2));
  // Peers 2 and 3 take turns for four wrong guesses, which leaves the session one short of its
  // end.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(state->confirm_pairing("pw", session, "000000", "Tablet", "", peer(2 + i % 2)).error(),
              PairingError::InvalidPin);
  }
  const auto survivor = *state->start_pairing("pw", peer(2));
  // The fifth wrong guess is still answered InvalidPin, and the session ends with it.
  EXPECT_EQ(state->confirm_pairing("pw", session, "000000", "Tablet", "", peer(3)).error(),
            PairingError::InvalidPin);
  // The error tells which limit was hit: UnknownPairingId means the session is gone, whereas a
  // spent budget would have given TooManyAttempts for this right PIN.
  EXPECT_EQ(state->confirm_pairing("pw", session, kPin, "Tablet", "", peer(2)).error(),
            PairingError::UnknownPairingId);
  // Other sessions of the share are not affected.
  EXPECT_TRUE(state->confirm_pairing("pw", survivor, kPin, "Laptop", "", peer(2)));
}

// The host PIN has one budget over every share's confirmation and the owner
// checks; a share's password has its own; every peer has a smaller one.
TEST_F(PairingTest, GuessBudgets) {
  // Wrong guesses at `where` (a share's confirm, or "owner" for the owner
  // check), all from peer(`from`), or each from a peer of its own (0).
  struct Guesses {
    std::string where;
    std::size_t count;
    int from;
  };
  struct Case {
    std::string name;
    std::vector<Guesses> wrong;
    std::chrono::milliseconds wait;
    // Then one try of `secret` at `where` from peer(`from`) (0: a new peer).
    std::string where;
    std::string secret;
    int from;
    std::optional<PairingError> error;  // none: it passes
  };
  const std::string pin(kPin);
  const std::size_t pin_budget = ServerState::kHostPinWrongGuesses;
  const std::size_t peer_budget = ServerState::kPeerWrongGuesses;
  const auto too_many = PairingError::TooManyAttempts;
  // The counts are set one below or exactly at a budget. In the first case 4 + 3 + (budget - 8)
  // makes budget - 1, so the PIN still works; the second case adds one guess and closes it. The
  // peer cases do the same: 3 + (peer budget - 4) leaves one guess, 3 + (peer budget - 3) leaves
  // none. The two waiting cases fix the window's end at exactly 60 s: a guess still counts at
  // 59.999 s and is gone at 60 s.
  const Case cases[] = {
      {"the PIN's allowance spread over shares and owner leaves it open",
       {{"pw", 4, 0}, {"ro", 3, 0}, {"owner", pin_budget - 8, 0}}, 0ms, "empty", pin, 0, std::nullopt},
      {"one more closes it on every share",
       {{"pw", 4, 0}, {"ro", 3, 0}, {"owner", pin_budget - 7, 0}}, 0ms, "empty", pin, 0, too_many},
      {"and to the owner", {{"pw", 4, 0}, {"empty", pin_budget - 4, 0}}, 0ms, "owner", pin, 0, too_many},
      {"owner guesses close the confirmations", {{"owner", pin_budget, 0}}, 0ms, "ro", pin, 0, too_many},
      {"a share's password keeps a budget of its own", {{"owner", pin_budget, 0}}, 0ms, "pw", "secret", 0,
       std::nullopt},
      {"the spent PIN is not compared on a password share", {{"owner", pin_budget, 0}}, 0ms, "pw", pin, 0,
       too_many},
      {"guesses on the password share spend the password too", {{"pw", pin_budget, 0}}, 0ms, "pw", "secret",
       0, too_many},
      {"still closed just before the window ends", {{"ro", pin_budget, 0}}, 59'999ms, "owner", pin, 0,
       too_many},
      {"open again once the window passed", {{"ro", pin_budget, 0}}, 60s, "owner", pin, 0, std::nullopt},
      {"a peer's allowance leaves it open", {{"pw", 3, 1}, {"owner", peer_budget - 4, 1}}, 0ms, "ro", pin, 1,
       std::nullopt},
      {"one more closes that peer", {{"pw", 3, 1}, {"owner", peer_budget - 3, 1}}, 0ms, "ro", pin, 1,
       too_many},
      {"to its password guesses too", {{"owner", peer_budget, 1}}, 0ms, "pw", "secret", 1, too_many},
      {"while another peer gets in", {{"pw", 3, 1}, {"owner", peer_budget - 3, 1}}, 0ms, "ro", pin, 2,
       std::nullopt},
      // 40 guesses of a closed peer are refused uncounted: with three more
      // from elsewhere the host PIN has spent less than its allowance.
      {"a closed peer's guesses spend nothing more", {{"owner", 40, 1}, {"ro", 3, 0}}, 0ms, "ro", pin, 2,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = make_state();
    // Numbers from 100 on stand for new peers, clear of the fixed peers 1 and 2 in the table.
    int fresh = 100;
    auto attempt = [&](const std::string& where, const std::string& secret, int from) {
      const PeerKey who = peer(from == 0 ? fresh++ : from);
      if (where == "owner") return state->check_host_pin(secret, who);
      // A new session for each attempt keeps the limit of wrong PINs within one session out of the
      // result, so what is measured is the budgets.
      const auto session = *state->start_pairing(where, who);
      const auto result = state->confirm_pairing(where, session, secret, "Phone", "", who);
      // Drops the token and client id, so that both branches of the lambda return the same type as
      // check_host_pin().
      return result ? std::expected<void, PairingError>{} : std::unexpected(result.error());
    };
    for (const auto& run : c.wrong) {
      // Checks just that the guess fails, not why: once a budget is spent, the answer changes from
      // InvalidPin to TooManyAttempts, as for most of the 40 guesses in the last case.
      for (std::size_t i = 0; i < run.count; ++i) EXPECT_FALSE(attempt(run.where, "000000", run.from));
    }
    clock_->advance(c.wait);
    const auto result = attempt(c.where, c.secret, c.from);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result) << pairing_error_text(result.error());
    }
  }
}

// A guess must cost the same whether or not its session exists; otherwise PINs could be tried
// without limit under invented ids.
TEST_F(PairingTest, MadeUpPairingIdsCountAgainstTheBudgets) {
  auto state = make_state();
  for (std::size_t i = 0; i < ServerState::kHostPinWrongGuesses; ++i) {
    // A wrong secret is reported ahead of the unknown id. Each guess has its own peer, so the host
    // PIN's budget is the one that runs out.
    EXPECT_EQ(state->confirm_pairing("ro", "made-up", "000000", "X", "", peer(static_cast<int>(i))).error(),
              PairingError::InvalidPin);
  }
  // A real session and the right PIN from a new peer: the refusal proves that the guesses under
  // the made-up id were counted.
  auto session = *state->start_pairing("ro", peer(50));
  EXPECT_EQ(state->confirm_pairing("ro", session, kPin, "Phone", "", peer(50)).error(),
            PairingError::TooManyAttempts);
}

// Without pairing a client costs nothing but a request, so clients made
// that way are bounded per peer and overall within a window.
TEST_F(PairingTest, ClientsWithoutPairingAreBoundedPerPeerAndOverall) {
  auto state = make_state(false);
  std::size_t made = 0;
  // Returns the error, or nullopt on success, and counts the clients made. The loop below needs
  // that count to stop exactly at the overall bound, whichever peers made them.
  auto request = [&](int from) {
    auto ticket = state->request_pairing("pw", "Tablet", "", peer(from));
    if (ticket) ++made;
    return ticket ? std::optional<PairingError>{} : ticket.error();
  };
  for (std::size_t i = 0; i < ServerState::kUnattendedClientsPerPeer; ++i) EXPECT_EQ(request(1), std::nullopt);
  // This peer has made as many clients as one peer may, while the overall bound still has room, as
  // the request from peer 2 shows.
  EXPECT_EQ(request(1), PairingError::TooManyAttempts);
  // A confirmation of that peer is refused too and leaves its session.
  const auto session = *state->start_pairing("pw", peer(1));
  // Requests and confirmations draw on the same allowance, so switching to the other path gains a
  // peer nothing.
  EXPECT_EQ(state->confirm_pairing("pw", session, "", "Phone", "", peer(1)).error(),
            PairingError::TooManyAttempts);
  EXPECT_EQ(request(2), std::nullopt);

  // Takes a new peer for each request, so that no peer's own bound is met before the overall one.
  for (int from = 3; made < ServerState::kUnattendedClients; ++from) EXPECT_EQ(request(from), std::nullopt);
  EXPECT_EQ(request(99), PairingError::TooManyAttempts);
  // Refused requests and the refused confirmation left no client behind.
  EXPECT_EQ(state->clients().size(), ServerState::kUnattendedClients);

  clock_->advance(ServerState::kUnattendedClientWindow);
  // The same session is confirmed after the wait, so this also needs the window to be shorter than
  // the lifetime of a session.
  EXPECT_TRUE(state->confirm_pairing("pw", session, "", "Phone", "", peer(1)));
  EXPECT_EQ(request(99), std::nullopt);
}

// Two keys lead to one request: the host decides by the short code it sees listed, while the
// device polls with the longer request id, under the share it asked for.
TEST_F(PairingTest, RequestPollApprovePoll) {
  auto state = make_state();
  auto ticket = state->request_pairing("pw", "Tablet", "", kPeer);
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->code.size(), 5u);
  EXPECT_EQ(ticket->request_id.size(), 36u);
  auto polled = state->poll_request("pw", ticket->request_id);
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->status, PendingStatus::Pending);
  // A waiting request answers its poll but has no token yet; the token comes with the approval.
  EXPECT_EQ(polled->token, std::nullopt);
  EXPECT_THAT(state->pending_codes(), ElementsAre(PendingCode{ticket->code, "Tablet"}));
  EXPECT_THAT(state->pending_requests(),
              ElementsAre(PendingRequestInfo{ticket->code, "Tablet", "pw", "Photos", false}));

  EXPECT_TRUE(state->approve_request(ticket->code, "2025-03-01T09:15:02Z"));
  auto first = state->poll_request("pw", ticket->request_id);
  auto second = state->poll_request("pw", ticket->request_id);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, PendingStatus::Approved);
  ASSERT_TRUE(first->token);
  // Polling does not use up the answer. A device that lost the first reply can poll again and gets
  // the same token, not a second client.
  EXPECT_EQ(first->token, second->token);
  EXPECT_TRUE(state->token_valid_for(*first->token, "pw"));
  EXPECT_THAT(state->clients(), ElementsAre(PairedDevice{"Tablet", "Photos", "2025-03-01T09:15:02Z", false}));
  EXPECT_EQ(state->connected_devices(), 1u);
  // A decided request leaves the list of waiting codes at once, though its polls are still
  // answered.
  EXPECT_THAT(state->pending_codes(), IsEmpty());
  ASSERT_EQ(state->recent_activity().size(), 1u);
  EXPECT_EQ(state->recent_activity()[0].kind, "paired");

  // Approving again finds nothing waiting and changes nothing.
  EXPECT_FALSE(state->approve_request(ticket->code, ""));
  EXPECT_EQ(state->poll_request("pw", ticket->request_id)->token, first->token);
  EXPECT_EQ(state->connected_devices(), 1u);
  // An unknown request is an empty optional and not a status, so it cannot be mistaken for a
  // denied one.
  EXPECT_EQ(state->poll_request("pw", "no-such-request"), std::nullopt);
  // Under another share the request is unknown.
  EXPECT_EQ(state->poll_request("empty", ticket->request_id), std::nullopt);
  EXPECT_EQ(state->request_pairing("nope", "X", "", kPeer).error(), PairingError::UnknownShare);
}

TEST_F(PairingTest, DenyIsFinal) {
  auto state = make_state();
  auto ticket = *state->request_pairing("pw", "Tablet", "", kPeer);
  // The first decision stands: after it the code matches no waiting request, so both a later
  // approval and a second denial return false.
  EXPECT_TRUE(state->deny_request(ticket.code));
  EXPECT_FALSE(state->approve_request(ticket.code, ""));
  EXPECT_FALSE(state->deny_request(ticket.code));
  auto polled = state->poll_request("pw", ticket.request_id);
  ASSERT_TRUE(polled);
  // The device still learns of the denial by polling, but gets no token, and the log records
  // nothing.
  EXPECT_EQ(polled->status, PendingStatus::Denied);
  EXPECT_EQ(polled->token, std::nullopt);
  EXPECT_THAT(state->clients(), IsEmpty());
  EXPECT_THAT(state->recent_activity(), IsEmpty());
}

TEST_F(PairingTest, RequestWithoutPairingIsApprovedAtOnce) {
  auto state = make_state(false);
  // With pairing off the request is decided as it is made, so the first poll already carries the
  // token and the code does not appear among those waiting for the host.
  auto ticket = *state->request_pairing("ro", "Tablet", "2025-03-01T09:15:02Z", kPeer);
  auto polled = state->poll_request("ro", ticket.request_id);
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->status, PendingStatus::Approved);
  ASSERT_TRUE(polled->token);
  EXPECT_TRUE(state->token_valid_for(*polled->token, "ro"));
  EXPECT_THAT(state->clients(), ElementsAre(PairedDevice{"Tablet", "Docs", "2025-03-01T09:15:02Z", true}));
  EXPECT_THAT(state->pending_codes(), IsEmpty());
  EXPECT_FALSE(state->approve_request(ticket.code, ""));
}

TEST_F(PairingTest, WaitingRequestsAreCappedPerShareAndPerPeer) {
  auto state = make_state();
  std::vector<PairingTicket> tickets;
  // Four peers fill the share, each with its own allowance.
  for (std::size_t i = 0; i < ServerState::kWaitingRequestsPerShare; ++i) {
    // The integer division gives consecutive requests to the same peer until its allowance is
    // full, then moves on: the first ones come from peer(10), the last ones from peer(13).
    const int from = 10 + static_cast<int>(i / ServerState::kWaitingRequestsPerPeer);
    auto ticket = state->request_pairing("pw", "Device " + std::to_string(i), "", peer(from));
    ASSERT_TRUE(ticket) << i;
    tickets.push_back(*ticket);
  }
  // Each of them has used up its own allowance, on every share.
  EXPECT_EQ(state->request_pairing("empty", "Other share", "", peer(13)).error(),
            PairingError::TooManyPendingRequests);
  EXPECT_TRUE(state->request_pairing("empty", "Other share", "", peer(1)));
  // A new party gets the place of the oldest request of a party that holds
  // more than one.
  EXPECT_TRUE(state->request_pairing("pw", "Newcomer", "", peer(2)));
  EXPECT_EQ(state->poll_request("pw", tickets[0].request_id), std::nullopt);
  EXPECT_TRUE(state->poll_request("pw", tickets[1].request_id));
  // Decided requests no longer count.
  EXPECT_TRUE(state->deny_request(tickets[19].code));
  EXPECT_TRUE(state->request_pairing("pw", "Room again", "", peer(13)));
  EXPECT_TRUE(state->poll_request("pw", tickets[1].request_id));
  // Expired ones neither.
  clock_->advance(ServerState::kPairingLifetime);
  // peer(10) can use its full allowance again, so its expired requests count neither against the
  // peer nor against the share.
  for (std::size_t i = 0; i < ServerState::kWaitingRequestsPerPeer; ++i) {
    EXPECT_TRUE(state->request_pairing("pw", "After a while", "", peer(10))) << i;
  }
}

// A share full of requests of one party each turns the next party away.
TEST_F(PairingTest, AShareFullOfSingleRequestsRefusesTheNextParty) {
  auto state = make_state();
  for (std::size_t i = 0; i < ServerState::kWaitingRequestsPerShare; ++i) {
    // One request for each peer: no party holds more than one, so there is none whose place could
    // be given away.
    ASSERT_TRUE(state->request_pairing("pw", "Device", "", peer(10 + static_cast<int>(i)))) << i;
  }
  EXPECT_EQ(state->request_pairing("pw", "One too many", "", peer(100)).error(),
            PairingError::TooManyPendingRequests);
  // The refusal concerned the full share and not the peer, which is free to ask elsewhere.
  EXPECT_TRUE(state->request_pairing("ro", "Elsewhere", "", peer(100)));
}

// A session and a waiting request are forgotten ten minutes after they
// were opened, as if they had never been.
TEST_F(PairingTest, SessionsAndWaitingRequestsExpire) {
  struct Case {
    std::string name;
    std::chrono::nanoseconds age;
    bool alive;
  };
  // The lifetime excludes its end: one nanosecond before it the entries are alive, and exactly at
  // it they are gone.
  const Case cases[] = {
      {"just before ten minutes", ServerState::kPairingLifetime - 1ns, true},
      {"at ten minutes", ServerState::kPairingLifetime, false},
      {"long after", ServerState::kPairingLifetime * 6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = make_state();
    // The session and the three requests are opened at the same clock time, so a single advance
    // ages them alike. Each is then used by a different call: poll, approve, deny and confirm.
    const auto session = *state->start_pairing("pw", kPeer);
    const auto polled = *state->request_pairing("pw", "Polled", "", kPeer);
    const auto approved = *state->request_pairing("ro", "Approved", "", kPeer);
    const auto denied = *state->request_pairing("ro", "Denied", "", kPeer);
    clock_->advance(c.age);
    EXPECT_EQ(state->poll_request("pw", polled.request_id).has_value(), c.alive);
    // Three requests were waiting; the session is not among them. Expired ones must drop out of
    // both lists even if nobody polls them.
    EXPECT_EQ(state->pending_codes().size(), c.alive ? 3u : 0u);
    EXPECT_EQ(state->pending_requests().size(), c.alive ? 3u : 0u);
    EXPECT_EQ(state->approve_request(approved.code, ""), c.alive);
    EXPECT_EQ(state->deny_request(denied.code), c.alive);
    // The one client comes from the approval above; the session is confirmed after this count.
    EXPECT_EQ(state->clients().size(), c.alive ? 1u : 0u);
    const auto confirmed = state->confirm_pairing("pw", session, kPin, "Phone", "", kPeer);
    if (c.alive) {
      EXPECT_TRUE(confirmed);
    } else {
      EXPECT_EQ(confirmed.error(), PairingError::UnknownPairingId);
    }
  }
}

// A decided request answers its polls for ten minutes after the decision,
// so its device can collect the answer, and is then forgotten.
TEST_F(PairingTest, DecidedRequestsExpireAfterTheirDecision) {
  for (const bool approve : {true, false}) {
    SCOPED_TRACE(approve ? "approved" : "denied");
    auto state = make_state();
    const auto ticket = *state->request_pairing("pw", "Tablet", "", kPeer);
    // Nine minutes use up most of the waiting time. The decision must start a new lifetime, or the
    // request would be gone one minute later and the poll below would find nothing.
    clock_->advance(9min);
    ASSERT_TRUE(approve ? state->approve_request(ticket.code, "") : state->deny_request(ticket.code));
    clock_->advance(ServerState::kPairingLifetime - 1ns);
    const auto late = state->poll_request("pw", ticket.request_id);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, approve ? PendingStatus::Approved : PendingStatus::Denied);
    EXPECT_EQ(late->token.has_value(), approve);
    // One more nanosecond makes a full lifetime since the decision, and the answer is forgotten.
    clock_->advance(1ns);
    EXPECT_EQ(state->poll_request("pw", ticket.request_id), std::nullopt);
  }
  auto open_state = make_state(false);
  // Without pairing the decision falls at the moment of the request, so the lifetime of the answer
  // counts from there.
  const auto at_once = *open_state->request_pairing("pw", "Tablet", "", kPeer);
  clock_->advance(ServerState::kPairingLifetime - 1ns);
  EXPECT_TRUE(open_state->poll_request("pw", at_once.request_id));
  clock_->advance(1ns);
  EXPECT_EQ(open_state->poll_request("pw", at_once.request_id), std::nullopt);
  // The client stays.
  EXPECT_EQ(open_state->clients().size(), 1u);
}

TEST_F(PairingTest, CodesOfWaitingRequestsAreUnique) {
  auto state = make_state();
  PairingTicket first;
  PairingTicket second;
  {
    // Four words make the request id, the fifth the code.
    core::ScopedRandomOverride draws({1, 2, 3, 4, 12345});
    first = *state->request_pairing("pw", "First", "", kPeer);
  }
  {
    // The same code comes up again and is drawn anew.
    core::ScopedRandomOverride draws({5, 6, 7, 8, 12345, 7});
    // The code 12345 is taken by the first request, although that one is for another share: the
    // host approves by code alone, so codes must differ across shares. The next word, 7, is used
    // instead.
    second = *state->request_pairing("empty", "Second", "", kPeer);
  }
  EXPECT_EQ(first.code, "12345");
  // Codes are padded with zeros to five digits, so 7 becomes "00007".
  EXPECT_EQ(second.code, "00007");
  // Approving by code must reach the first request and leave the second one waiting.
  EXPECT_TRUE(state->approve_request("12345", ""));
  EXPECT_EQ(state->poll_request("pw", first.request_id)->status, PendingStatus::Approved);
  EXPECT_EQ(state->poll_request("empty", second.request_id)->status, PendingStatus::Pending);
  {
    // Once the first is decided its code is free again.
    core::ScopedRandomOverride draws({9, 10, 11, 12, 12345});
    EXPECT_EQ(state->request_pairing("pw", "Third", "", kPeer)->code, "12345");
  }
}

TEST_F(PairingTest, WaitingRequestOfAShareGoneAfterARestartListsWithoutName) {
  auto before = make_state();
  auto ticket = *before->request_pairing("pw", "Tablet", "", kPeer);
  // The new state does not have the share "pw" but uses the same clock, so the request carried
  // over has not aged.
  auto after = ServerState::create(make_info(), {make_share("other", "Other")}, clock_);
  after->carry_over(*before);
  // The request stays listed under its share id. With no share to look up, its name is empty and
  // it counts as read-only, as for a client of an unknown share.
  EXPECT_THAT(after->pending_requests(),
              ElementsAre(PendingRequestInfo{ticket.code, "Tablet", "pw", "", true}));
}

TEST_F(PairingTest, OnlineWhileTheNewestEventIsYoungerThan121Seconds) {
  struct Case {
    std::string name;
    std::chrono::milliseconds age;
    bool online;
  };
  const Case cases[] = {
      {"just now", 0ms, true},
      {"120.9 s", 120'900ms, true},
      {"121 s", 121'000ms, false},
      {"stamped in the future", -5000ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a clock of its own, since the result depends on the exact age. The extra 300
    // ms must show up in the device's time, which proves that it keeps fractions of a second.
    auto local_clock = std::make_shared<ManualClock>(fixed_moment() + 300ms);
    auto state = ServerState::create(make_info(), {make_share("pw", "Photos")}, local_clock);
    // The pairing time lies far in the past. If it were taken for the last activity, the device
    // would be offline in each case.
    state->create_client("pw", "Phone", "2000-01-01T00:00:00Z");
    state->create_client("pw", "Phone", "2000-01-01T00:00:00Z");  // same name, same last activity
    local_clock->advance(c.age);
    const auto devices = state->devices();
    ASSERT_EQ(devices.size(), 2u);
    for (const auto& device : devices) {
      // The time shown is that of the newest event and does not move with the clock; just the
      // online flag depends on the age. A negative age, from a clock set back by five seconds,
      // counts as online.
      EXPECT_EQ(device, (Device{"Phone", "Photos", "2025-03-01T09:15:02.3Z", c.online, false}));
    }
  }
}

TEST_F(PairingTest, DeviceWithoutEventsShowsItsPairingTimeAndIsOffline) {
  TempDir temp;
  const fs::path db_path = temp.path() / "quillet-state.db";
  {
    // The inner block closes this connection before the state opens the same file.
    auto store = StateStore::open(db_path);
    ASSERT_TRUE(store);
    StoredState stored;
    // "Quiet" has no event at all, so its pairing time is shown. "Blank" has an event, but one
    // without a time, and no pairing time either: its time stays empty and it is offline. The
    // upload-only permission does not make a device read-only in the list.
    stored.clients = {{"c1", Client{"c1", "Quiet", "2024-05-05T05:05:05Z", Permission::UploadOnly}},
                      {"c2", Client{"c2", "Blank", "", Permission::Full}}};
    stored.client_shares = {{"c1", "pw"}, {"c2", "pw"}};
    stored.events = {{"", "upload", "Blank", "Photos", "an event without a time"}};
    ASSERT_TRUE(store->save(stored));
  }
  auto state = make_state();
  // Attaching the store loads the saved rows, which is how the two clients get into a state that
  // has paired nobody.
  state->attach_store(db_path);
  EXPECT_THAT(state->devices(),
              UnorderedElementsAre(Device{"Quiet", "Photos", "2024-05-05T05:05:05Z", false, false},
                                   Device{"Blank", "Photos", "", false, false}));
}

TEST_F(PairingTest, RevokeShareRemovesItsClientsTokensSessionsAndRequests) {
  TempDir temp;
  auto state = make_state();
  state->attach_store(temp.path() / "quillet-state.db");
  // Sets up one of each thing a share can own: a client confirmed by PIN, one approved on request,
  // an open session and a waiting request. A client of the share "empty" serves as the control
  // that must survive.
  auto session = *state->start_pairing("pw", kPeer);
  auto grant = *state->confirm_pairing("pw", session, kPin, "Phone", "", kPeer);
  auto ticket = *state->request_pairing("pw", "Tablet", "", kPeer);
  ASSERT_TRUE(state->approve_request(ticket.code, ""));
  const std::string approved_token = *state->poll_request("pw", ticket.request_id)->token;
  const std::string other_token = state->create_client("empty", "Laptop", "");
  const auto open_session = *state->start_pairing("pw", kPeer);
  const auto waiting = *state->request_pairing("pw", "Watch", "", kPeer);
  EXPECT_THAT(state->share_device_names("pw"), UnorderedElementsAre("Phone", "Tablet"));
  ASSERT_EQ(state->connected_devices(), 3u);

  // Returns the names of the devices it removed, the same ones share_device_names() listed just
  // before.
  EXPECT_THAT(state->revoke_share("pw"), UnorderedElementsAre("Phone", "Tablet"));

  EXPECT_FALSE(state->token_valid_for(grant.token, "pw"));
  EXPECT_FALSE(state->token_valid_for(approved_token, "pw"));
  EXPECT_EQ(state->client_name_for_token(grant.token), std::nullopt);
  EXPECT_TRUE(state->token_valid_for(other_token, "empty"));
  // The PIN is right and the share still exists, so this error means that the session went with
  // the revocation.
  EXPECT_EQ(state->confirm_pairing("pw", open_session, kPin, "X", "", kPeer).error(),
            PairingError::UnknownPairingId);
  // The answer of an approved request is dropped too; otherwise a later poll would still hand out
  // a token that no longer works.
  EXPECT_EQ(state->poll_request("pw", ticket.request_id), std::nullopt);
  EXPECT_EQ(state->poll_request("pw", waiting.request_id), std::nullopt);
  EXPECT_THAT(state->share_device_names("pw"), IsEmpty());
  EXPECT_EQ(state->connected_devices(), 1u);
  // Revoking again finds nothing left and returns an empty list instead of failing.
  EXPECT_THAT(state->revoke_share("pw"), IsEmpty());

  // The revocation was saved.
  auto store = StateStore::open(temp.path() / "quillet-state.db");
  ASSERT_TRUE(store);
  // A failed load becomes an empty state, which the next line reports as a wrong number of
  // clients.
  const auto stored = store->load().value_or(StoredState{});
  ASSERT_EQ(stored.clients.size(), 1u);
  EXPECT_EQ(stored.clients.begin()->second.client_name, "Laptop");
  // One row in each of the tables shows that the tokens and links of the removed clients went with
  // them and that those of "Laptop" stayed.
  EXPECT_EQ(stored.tokens.size(), 1u);
  EXPECT_EQ(stored.token_client.size(), 1u);
  EXPECT_EQ(stored.client_shares.size(), 1u);
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server
