#include "server/handlers/walk_slots.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quillet::server::handlers {
namespace {
namespace QUILLET_SOURCE_ID {

// Walks that hold their slot until the test lets them go.
struct Walks {
  asio::io_context io;
  std::shared_ptr<WalkSlots> slots = WalkSlots::create(2);
  std::vector<std::optional<WalkSlots::Held>> held{8};
  std::vector<std::string> started;

  void start(std::size_t index, std::string key) {
    asio::co_spawn(
        asio::make_strand(io),
        [this, index, key]() -> asio::awaitable<void> {
          held[index] = co_await slots->acquire(key);
          started.push_back(key + std::to_string(index));
        },
        asio::detached);
  }
  void settle() {
    io.restart();
    io.poll();
  }
};

TEST(WalkSlots, AShareRunsTwoWalksAtOnceAndTheOthersWaitTheirTurnInOrder) {
  Walks walks;
  for (std::size_t i = 0; i < 4; ++i) walks.start(i, "a");
  walks.start(4, "b");
  walks.settle();
  // Another share's walk does not wait behind the first share's.
  EXPECT_EQ(walks.started, (std::vector<std::string>{"a0", "a1", "b4"}));

  walks.held[1].reset();
  walks.settle();
  EXPECT_EQ(walks.started.back(), "a2");
  EXPECT_EQ(walks.started.size(), 4u);

  walks.held[0].reset();
  walks.held[2].reset();
  walks.settle();
  EXPECT_EQ(walks.started.back(), "a3");
  EXPECT_EQ(walks.started.size(), 5u);

  // Once every slot is back, the share takes two walks at once again.
  walks.held[3].reset();
  walks.start(5, "a");
  walks.start(6, "a");
  walks.start(7, "a");
  walks.settle();
  EXPECT_EQ(walks.started.size(), 7u);
  EXPECT_EQ(walks.started.back(), "a6");
}

// A walk whose request goes away while it waits gives up its place, and the
// slot it would have had goes to the next one.
TEST(WalkSlots, AWaiterThatGoesAwayPassesItsTurnOn) {
  Walks walks;
  walks.start(0, "a");
  walks.start(1, "a");
  {
    asio::io_context other;
    asio::co_spawn(
        other, [&walks]() -> asio::awaitable<void> { auto ignored = co_await walks.slots->acquire("a"); },
        asio::detached);
    other.poll();
    // `other` is destroyed with the walk still waiting.
  }
  walks.start(2, "a");
  walks.settle();
  walks.held[0].reset();
  walks.settle();
  EXPECT_EQ(walks.started, (std::vector<std::string>{"a0", "a1", "a2"}));
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server::handlers
