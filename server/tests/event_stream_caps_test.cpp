/*
 * Checks an admission counter that hands out a slot for an open event stream and takes the place
 * back when the slot is destroyed. The tests keep the slots in a vector of their own, so removing
 * an entry is how they close a stream.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server/event_stream_caps.hpp"

namespace quillet::server {
namespace {
namespace QUILLET_SOURCE_ID {

using Opener = EventStreamCaps::Opener;

// The overall limit is twice the peer limit, so a single opener meets its own limit first.
constexpr EventStreamCaps::Limits kSmall{.per_token = 2, .per_peer = 3, .without_peer = 2, .overall = 6};

// Admits until refused; the slots it got stay open while `held` lives.
std::size_t admit_all(EventStreamCaps& caps, const Opener& opener, std::vector<EventStreamCaps::Slot>& held) {
  std::size_t admitted = 0;
  while (auto slot = caps.admit(opener)) {
    held.push_back(std::move(*slot));
    ++admitted;
  }
  return admitted;
}

TEST(EventStreamCaps, EachCountStopsItsOwnOpenersOnly) {
  struct Case {
    std::string name;
    Opener filled;
    std::size_t fits;
    Opener still_admitted;
  };
  // In the first case the token stops at 2 while its peer may hold 3, which leaves one place for
  // another token at the same address.
  const std::vector<Case> cases{
      {"per token", {"t1", "10.0.0.1"}, 2, {"t2", "10.0.0.1"}},
      {"per peer", {std::nullopt, "10.0.0.1"}, 3, {std::nullopt, "10.0.0.2"}},
      {"per peer, tokens apart", {"t1", "10.0.0.1"}, 2, {"t2", "10.0.0.2"}},
      {"without a peer", {std::nullopt, std::nullopt}, 2, {std::nullopt, "10.0.0.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventStreamCaps caps(kSmall);
    std::vector<EventStreamCaps::Slot> held;
    EXPECT_EQ(admit_all(caps, c.filled, held), c.fits);
    EXPECT_TRUE(caps.admit(c.still_admitted).has_value());
    // A closed stream gives its place back.
    held.pop_back();
    EXPECT_TRUE(caps.admit(c.filled).has_value());
  }
}

TEST(EventStreamCaps, TheOverallCountBoundsEveryOpener) {
  EventStreamCaps caps(kSmall);
  std::vector<EventStreamCaps::Slot> held;
  std::size_t admitted = 0;
  // The first two peers take three places each, which makes six; the other eight get none.
  for (int peer = 0; peer < 10; ++peer)
    admitted += admit_all(caps, {std::nullopt, "10.0.0." + std::to_string(peer)}, held);
  EXPECT_EQ(admitted, kSmall.overall);
  EXPECT_EQ(caps.open_streams(), kSmall.overall);
  EXPECT_FALSE(caps.admit({"fresh", "10.9.9.9"}).has_value());
  held.clear();
  EXPECT_EQ(caps.open_streams(), 0u);
  // The counts of closed streams are gone, not just lowered.
  EXPECT_EQ(admit_all(caps, {std::nullopt, "10.0.0.0"}, held), kSmall.per_peer);
}

// The slot is destroyed after the caps object, so releasing it must not reach into that object.
TEST(EventStreamCaps, ASlotMayOutliveItsCaps) {
  std::optional<EventStreamCaps::Slot> slot;
  {
    EventStreamCaps caps(kSmall);
    slot = caps.admit({"t", "10.0.0.1"});
    ASSERT_TRUE(slot.has_value());
  }
  slot.reset();  // gives its place back to counts that only it still holds
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server
