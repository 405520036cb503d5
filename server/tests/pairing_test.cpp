#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/random.hpp"
#include "server/server_state.hpp"
#include "server/tests/state_test_support.hpp"

namespace quillet::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::ShareMode;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;
using testing_support::fixed_moment;
using testing_support::make_info;
using testing_support::make_share;
using testing_support::ManualClock;
using testing_support::TempFolder;

constexpr std::string_view kPin = "123456";  // make_info's master PIN

class PairingTest : public testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(fixed_moment());

  std::shared_ptr<ServerState> make_state(bool pairing_required = true) {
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
    const auto session = state->start_pairing(c.session_share);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->size(), 36u);
    const std::string id = c.made_up_id ? "00000000-0000-4000-8000-000000000001" : *session;
    auto result = state->confirm_pairing(c.confirm_share, id, c.pin, "Phone", "2025-03-01T09:15:02Z");
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
      EXPECT_EQ(state->connected_devices(), 0u);
      EXPECT_THAT(state->clients(), IsEmpty());
      EXPECT_THAT(state->recent_activity(), IsEmpty());
      // A refused confirm leaves the session usable for its own share.
      EXPECT_TRUE(state->confirm_pairing(c.session_share, *session, kPin, "Phone", ""));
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
    EXPECT_THAT(state->recent_activity(), ElementsAre(ActivityEvent{"2025-03-01T09:15:02Z", "paired", "Phone",
                                                                    share_name, "paired this device"}));
    // One session yields one client.
    auto again = state->confirm_pairing(c.confirm_share, *session, kPin, "Phone", "");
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
  auto session = state->start_pairing("ro");
  ASSERT_TRUE(state->confirm_pairing("ro", *session, kPin, "Phone", "p"));
  state->create_client("missing-share", "Ghost", "g");
  EXPECT_THAT(state->clients(), UnorderedElementsAre(PairedDevice{"Phone", "Docs", "p", true},
                                                     PairedDevice{"Ghost", "", "g", true}));
  EXPECT_EQ(state->start_pairing("missing-share"), std::nullopt);
}

// Anyone on the network may open sessions; past the bound the oldest close,
// whichever share they are for, and the newer ones still work.
TEST_F(PairingTest, OpenSessionsAreBoundedOldestFirst) {
  auto state = make_state();
  std::vector<std::string> opened;
  const std::size_t extra = 3;
  for (std::size_t i = 0; i < ServerState::kOpenPairingSessions + extra; ++i) {
    opened.push_back(*state->start_pairing(i % 2 == 0 ? "pw" : "ro"));
  }
  for (std::size_t i = 0; i < extra; ++i) {
    const std::string share = i % 2 == 0 ? "pw" : "ro";
    EXPECT_EQ(state->confirm_pairing(share, opened[i], kPin, "Old", "").error(),
              PairingError::UnknownPairingId);
  }
  // Sessions that ended leave room: confirming half of the rest and then
  // opening as many again closes no other one.
  for (std::size_t i = extra; i < opened.size(); i += 2) {
    ASSERT_TRUE(state->confirm_pairing(i % 2 == 0 ? "pw" : "ro", opened[i], kPin, "Phone", ""));
  }
  for (std::size_t i = 0; i < ServerState::kOpenPairingSessions / 2; ++i) state->start_pairing("pw");
  for (std::size_t i = extra + 1; i < opened.size(); i += 2) {
    EXPECT_TRUE(state->confirm_pairing(i % 2 == 0 ? "pw" : "ro", opened[i], kPin, "Tablet", "")) << i;
  }
}

TEST_F(PairingTest, WrongPinsEndASessionAfterFive) {
  auto state = make_state();
  const auto session = *state->start_pairing("pw");
  // A correct PIN after one wrong try still succeeds.
  auto retried = *state->start_pairing("pw");
  EXPECT_EQ(state->confirm_pairing("pw", retried, "000000", "Phone", "").error(), PairingError::InvalidPin);
  EXPECT_TRUE(state->confirm_pairing("pw", retried, kPin, "Phone", ""));

  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(state->confirm_pairing("pw", session, "000000", "Tablet", "").error(),
              PairingError::InvalidPin);
  }
  const auto survivor = *state->start_pairing("pw");
  EXPECT_EQ(state->confirm_pairing("pw", session, "000000", "Tablet", "").error(), PairingError::InvalidPin);
  EXPECT_EQ(state->confirm_pairing("pw", session, kPin, "Tablet", "").error(),
            PairingError::UnknownPairingId);
  // Other sessions of the share are not affected.
  EXPECT_TRUE(state->confirm_pairing("pw", survivor, kPin, "Laptop", ""));
}

TEST_F(PairingTest, WrongPinsOfAShareAreLimitedPerMinute) {
  struct Case {
    std::string name;
    int wrong;                       // wrong confirms first, each on a fresh session
    std::chrono::milliseconds wait;  // then the clock moves on
    bool correct_succeeds;
  };
  const Case cases[] = {
      {"ten wrong still allow the right one", 10, 0ms, true},
      {"eleven wrong block the right one", 11, 0ms, false},
      {"still blocked just before the minute", 11, 59'999ms, false},
      {"open again after the minute", 11, 60s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = make_state();
    for (int i = 0; i < c.wrong; ++i) {
      auto session = *state->start_pairing("pw");
      EXPECT_EQ(state->confirm_pairing("pw", session, "000000", "X", "").error(), PairingError::InvalidPin);
    }
    clock_->advance(c.wait);
    auto session = *state->start_pairing("pw");
    auto result = state->confirm_pairing("pw", session, kPin, "Phone", "");
    EXPECT_EQ(result.has_value(), c.correct_succeeds);
    if (!c.correct_succeeds) {
      EXPECT_EQ(result.error(), PairingError::TooManyAttempts);
      // The budget is per share.
      auto other = *state->start_pairing("empty");
      EXPECT_TRUE(state->confirm_pairing("empty", other, kPin, "Phone", ""));
    }
  }
}

TEST_F(PairingTest, MadeUpPairingIdsCountAgainstTheShare) {
  auto state = make_state();
  for (int i = 0; i < 11; ++i) {
    EXPECT_EQ(state->confirm_pairing("pw", "made-up", "000000", "X", "").error(), PairingError::InvalidPin);
  }
  auto session = *state->start_pairing("pw");
  EXPECT_EQ(state->confirm_pairing("pw", session, kPin, "Phone", "").error(), PairingError::TooManyAttempts);
}

TEST_F(PairingTest, RequestPollApprovePoll) {
  auto state = make_state();
  auto ticket = state->request_pairing("pw", "Tablet", "");
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->code.size(), 5u);
  EXPECT_EQ(ticket->request_id.size(), 36u);
  auto polled = state->poll_request(ticket->request_id);
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->status, PendingStatus::Pending);
  EXPECT_EQ(polled->token, std::nullopt);
  EXPECT_THAT(state->pending_codes(), ElementsAre(PendingCode{ticket->code, "Tablet"}));
  EXPECT_THAT(state->pending_requests(),
              ElementsAre(PendingRequestInfo{ticket->code, "Tablet", "pw", "Photos", false}));

  EXPECT_TRUE(state->approve_request(ticket->code, "2025-03-01T09:15:02Z"));
  auto first = state->poll_request(ticket->request_id);
  auto second = state->poll_request(ticket->request_id);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, PendingStatus::Approved);
  ASSERT_TRUE(first->token);
  EXPECT_EQ(first->token, second->token);
  EXPECT_TRUE(state->token_valid_for(*first->token, "pw"));
  EXPECT_THAT(state->clients(), ElementsAre(PairedDevice{"Tablet", "Photos", "2025-03-01T09:15:02Z", false}));
  EXPECT_EQ(state->connected_devices(), 1u);
  EXPECT_THAT(state->pending_codes(), IsEmpty());
  ASSERT_EQ(state->recent_activity().size(), 1u);
  EXPECT_EQ(state->recent_activity()[0].kind, "paired");

  // Approving again finds nothing waiting and changes nothing.
  EXPECT_FALSE(state->approve_request(ticket->code, ""));
  EXPECT_EQ(state->poll_request(ticket->request_id)->token, first->token);
  EXPECT_EQ(state->connected_devices(), 1u);
  EXPECT_EQ(state->poll_request("no-such-request"), std::nullopt);
  EXPECT_EQ(state->request_pairing("nope", "X", "").error(), PairingError::UnknownShare);
}

TEST_F(PairingTest, DenyIsFinal) {
  auto state = make_state();
  auto ticket = *state->request_pairing("pw", "Tablet", "");
  EXPECT_TRUE(state->deny_request(ticket.code));
  EXPECT_FALSE(state->approve_request(ticket.code, ""));
  EXPECT_FALSE(state->deny_request(ticket.code));
  auto polled = state->poll_request(ticket.request_id);
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->status, PendingStatus::Denied);
  EXPECT_EQ(polled->token, std::nullopt);
  EXPECT_THAT(state->clients(), IsEmpty());
  EXPECT_THAT(state->recent_activity(), IsEmpty());
}

TEST_F(PairingTest, RequestWithoutPairingIsApprovedAtOnce) {
  auto state = make_state(false);
  auto ticket = *state->request_pairing("ro", "Tablet", "2025-03-01T09:15:02Z");
  auto polled = state->poll_request(ticket.request_id);
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->status, PendingStatus::Approved);
  ASSERT_TRUE(polled->token);
  EXPECT_TRUE(state->token_valid_for(*polled->token, "ro"));
  EXPECT_THAT(state->clients(), ElementsAre(PairedDevice{"Tablet", "Docs", "2025-03-01T09:15:02Z", true}));
  EXPECT_THAT(state->pending_codes(), IsEmpty());
  EXPECT_FALSE(state->approve_request(ticket.code, ""));
}

TEST_F(PairingTest, WaitingRequestsAreCappedPerShare) {
  auto state = make_state();
  std::vector<PairingTicket> tickets;
  for (std::size_t i = 0; i < ServerState::kWaitingRequestsPerShare; ++i) {
    auto ticket = state->request_pairing("pw", "Device " + std::to_string(i), "");
    ASSERT_TRUE(ticket) << i;
    tickets.push_back(*ticket);
  }
  EXPECT_EQ(state->request_pairing("pw", "One too many", "").error(), PairingError::TooManyPendingRequests);
  EXPECT_TRUE(state->request_pairing("empty", "Other share", ""));
  // Decided requests no longer count.
  EXPECT_TRUE(state->deny_request(tickets[0].code));
  EXPECT_TRUE(state->request_pairing("pw", "Room again", ""));
  EXPECT_FALSE(state->request_pairing("pw", "Full again", ""));
}

TEST_F(PairingTest, CodesOfWaitingRequestsAreUnique) {
  auto state = make_state();
  PairingTicket first;
  PairingTicket second;
  {
    // Four words make the request id, the fifth the code.
    core::ScopedRandomOverride draws({1, 2, 3, 4, 12345});
    first = *state->request_pairing("pw", "First", "");
  }
  {
    // The same code comes up again and is drawn anew.
    core::ScopedRandomOverride draws({5, 6, 7, 8, 12345, 7});
    second = *state->request_pairing("empty", "Second", "");
  }
  EXPECT_EQ(first.code, "12345");
  EXPECT_EQ(second.code, "00007");
  EXPECT_TRUE(state->approve_request("12345", ""));
  EXPECT_EQ(state->poll_request(first.request_id)->status, PendingStatus::Approved);
  EXPECT_EQ(state->poll_request(second.request_id)->status, PendingStatus::Pending);
  {
    // Once the first is decided its code is free again.
    core::ScopedRandomOverride draws({9, 10, 11, 12, 12345});
    EXPECT_EQ(state->request_pairing("pw", "Third", "")->code, "12345");
  }
}

TEST_F(PairingTest, WaitingRequestOfAShareGoneAfterARestartListsWithoutName) {
  auto before = make_state();
  auto ticket = *before->request_pairing("pw", "Tablet", "");
  auto after = ServerState::create(make_info(), {make_share("other", "Other")}, clock_);
  after->carry_over(*before);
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
    auto local_clock = std::make_shared<ManualClock>(fixed_moment() + 300ms);
    auto state = ServerState::create(make_info(), {make_share("pw", "Photos")}, local_clock);
    state->create_client("pw", "Phone", "2000-01-01T00:00:00Z");
    state->create_client("pw", "Phone", "2000-01-01T00:00:00Z");  // same name, same last activity
    local_clock->advance(c.age);
    const auto devices = state->devices();
    ASSERT_EQ(devices.size(), 2u);
    for (const auto& device : devices) {
      EXPECT_EQ(device, (Device{"Phone", "Photos", "2025-03-01T09:15:02.3Z", c.online, false}));
    }
  }
}

TEST_F(PairingTest, DeviceWithoutEventsShowsItsPairingTimeAndIsOffline) {
  TempFolder temp;
  const fs::path db_path = temp.path() / "quillet-state.db";
  {
    auto store = StateStore::open(db_path);
    ASSERT_TRUE(store);
    StoredState stored;
    stored.clients = {{"c1", Client{"c1", "Quiet", "2024-05-05T05:05:05Z", Permission::UploadOnly}},
                      {"c2", Client{"c2", "Blank", "", Permission::Full}}};
    stored.client_shares = {{"c1", "pw"}, {"c2", "pw"}};
    stored.events = {{"", "upload", "Blank", "Photos", "an event without a time"}};
    ASSERT_TRUE(store->save(stored));
  }
  auto state = make_state();
  state->attach_store(db_path);
  EXPECT_THAT(state->devices(),
              UnorderedElementsAre(Device{"Quiet", "Photos", "2024-05-05T05:05:05Z", false, false},
                                   Device{"Blank", "Photos", "", false, false}));
}

TEST_F(PairingTest, RevokeShareRemovesItsClientsTokensSessionsAndRequests) {
  TempFolder temp;
  auto state = make_state();
  state->attach_store(temp.path() / "quillet-state.db");
  auto session = *state->start_pairing("pw");
  auto grant = *state->confirm_pairing("pw", session, kPin, "Phone", "");
  auto ticket = *state->request_pairing("pw", "Tablet", "");
  ASSERT_TRUE(state->approve_request(ticket.code, ""));
  const std::string approved_token = *state->poll_request(ticket.request_id)->token;
  const std::string other_token = state->create_client("empty", "Laptop", "");
  const auto open_session = *state->start_pairing("pw");
  const auto waiting = *state->request_pairing("pw", "Watch", "");
  EXPECT_THAT(state->share_device_names("pw"), UnorderedElementsAre("Phone", "Tablet"));
  ASSERT_EQ(state->connected_devices(), 3u);

  EXPECT_THAT(state->revoke_share("pw"), UnorderedElementsAre("Phone", "Tablet"));

  EXPECT_FALSE(state->token_valid_for(grant.token, "pw"));
  EXPECT_FALSE(state->token_valid_for(approved_token, "pw"));
  EXPECT_EQ(state->client_name_for_token(grant.token), std::nullopt);
  EXPECT_TRUE(state->token_valid_for(other_token, "empty"));
  EXPECT_EQ(state->confirm_pairing("pw", open_session, kPin, "X", "").error(),
            PairingError::UnknownPairingId);
  EXPECT_EQ(state->poll_request(ticket.request_id), std::nullopt);
  EXPECT_EQ(state->poll_request(waiting.request_id), std::nullopt);
  EXPECT_THAT(state->share_device_names("pw"), IsEmpty());
  EXPECT_EQ(state->connected_devices(), 1u);
  EXPECT_THAT(state->revoke_share("pw"), IsEmpty());

  // The revocation was saved.
  auto store = StateStore::open(temp.path() / "quillet-state.db");
  ASSERT_TRUE(store);
  const auto stored = store->load().value_or(StoredState{});
  ASSERT_EQ(stored.clients.size(), 1u);
  EXPECT_EQ(stored.clients.begin()->second.client_name, "Laptop");
  EXPECT_EQ(stored.tokens.size(), 1u);
  EXPECT_EQ(stored.token_client.size(), 1u);
  EXPECT_EQ(stored.client_shares.size(), 1u);
}

}  // namespace
}  // namespace quillet::server
