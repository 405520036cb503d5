// Which request of a full tunnel gives way to a newcomer: how a body's pace
// over the last window is measured, on a clock the test moves, and the
// order in which the bodies that do not keep the pace go.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "relay/giving_way.hpp"

namespace quillet::relay {
namespace {
namespace QUILLET_SOURCE_ID {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using Clock = BodyPace::Clock;

constexpr std::size_t kFloor = 4096;  // bytes a second
constexpr BodyPace::Rule kRule{10s, kFloor};
const Clock::time_point kStart = Clock::time_point(1h);

struct Move {
  Clock::duration at;  // after the body began
  std::size_t bytes;
};

struct PaceCase {
  std::string name;
  std::vector<Move> moves;
  Clock::duration judged_at;
  double moved;  // in the last window
  bool keeps_pace;
};

void PrintTo(const PaceCase& c, std::ostream* out) { *out << c.name; }

class Pace : public ::testing::TestWithParam<PaceCase> {};

TEST_P(Pace, CountsTheLastWindowsBytes) {
  const PaceCase& c = GetParam();
  BodyPace pace(kRule, kStart);
  for (const Move& move : c.moves) pace.moved(move.bytes, kStart + move.at);
  EXPECT_NEAR(pace.moved_in_window(kStart + c.judged_at), c.moved, 1e-6);
  EXPECT_EQ(pace.keeps_pace(kStart + c.judged_at), c.keeps_pace);
}

// A window's worth at the floor is 40,960 bytes.
INSTANTIATE_TEST_SUITE_P(
    GivingWay, Pace,
    ::testing::Values(
        // Younger than the window: its rate so far, the time before it
        // counted at the floor.
        PaceCase{"NewcomerWithNothingYet", {}, 0s, 40960, true},
        PaceCase{"YoungAndSilent", {}, 5s, 20480, false},
        PaceCase{"YoungAtTheFloor", {{1s, 4096}, {2s, 4096}, {3s, 4096}, {4s, 4096}, {5s, 4096}}, 5s, 40960,
                 true},
        PaceCase{"YoungDrip", {{0s, 1}, {4s, 1}}, 8s, 8192 + 2, false},
        // Older: the current window's bytes and the part of the previous
        // one that lies within the last window.
        PaceCase{"DripInItsSecondWindow", {{0s, 1}}, 15s, 0.5, false},
        PaceCase{"DripLongQuiet", {{0s, 1}, {9s, 1}}, 25s, 0, false},
        // 2 KiB/s: half the floor, however steady.
        PaceCase{"SteadyBelowTheFloor",
                 {{2s, 8192}, {6s, 8192}, {10s, 8192}, {14s, 8192}, {18s, 8192}, {22s, 8192}, {26s, 8192}},
                 27s, 8192 * 2 + 8192 * 3 * 0.3, false},
        PaceCase{"FastDevice", {{1s, 65536}, {11s, 65536}, {21s, 65536}}, 25s, 65536 + 65536 * 0.5, true},
        PaceCase{"QuietThenABurst", {{0s, 1}, {60s, 1 << 20}}, 60s + 500ms, 1 << 20, true},
        PaceCase{"ABurstThatWentQuiet", {{0s, 1 << 20}}, 40s, 0, false}),
    [](const auto& info) { return info.param.name; });

struct OrderCase {
  std::string name;
  std::vector<ArrivingBody> bodies;
  std::vector<std::uint32_t> order;
};

void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.name; }

class Order : public ::testing::TestWithParam<OrderCase> {};

TEST_P(Order, TheBodyThatMovedLeastGoesFirst) {
  EXPECT_THAT(giving_way_order(GetParam().bodies), ElementsAreArray(GetParam().order));
}

ArrivingBody body(std::uint32_t id, double moved, Clock::duration last_moved, bool keeps_pace = false) {
  return {id, moved, keeps_pace, kStart + last_moved};
}

INSTANTIATE_TEST_SUITE_P(
    GivingWay, Order,
    ::testing::Values(
        OrderCase{"LeastMovedFirst", {body(1, 900, 9s), body(2, 10, 2s), body(3, 400, 5s)}, {2, 3, 1}},
        // The quiet one goes first whatever order the tunnel found them in.
        OrderCase{"EqualsQuietForLongestFirst", {body(4, 0, 7s), body(5, 0, 1s), body(6, 0, 3s)}, {5, 6, 4}},
        OrderCase{"MovedBeatsQuiet", {body(7, 5, 1s), body(8, 0, 8s)}, {8, 7}},
        OrderCase{"KeepingThePaceNeverGoes",
                  {body(9, 90000, 1s, true), body(10, 20, 8s), body(11, 50000, 0s, true)},
                  {10}},
        OrderCase{"NoneCanGo", {body(12, 41000, 1s, true)}, {}}, OrderCase{"NoneArriving", {}, {}}),
    [](const auto& info) { return info.param.name; });

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::relay
