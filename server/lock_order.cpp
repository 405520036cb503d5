/*
 * Counts the locks each thread holds by rank and checks the counts before another is taken; with
 * NDEBUG defined none of this is compiled.
 */
#include "server/lock_order.hpp"

#ifndef NDEBUG
#include <array>
#include <cstdio>
#include <cstdlib>

namespace quillet::server::detail {
namespace {

constexpr const char* rank_name(int rank) {
  switch (rank) {
    case 1:
      return "store";
    case 2:
      return "maps";
    case 3:
      return "activity";
  }
  return "?";
}

// How many locks of each rank this thread holds (index = rank).
thread_local std::array<int, 4> held{};

}  // namespace

void note_lock(LockRank rank) {
  const int wanted = static_cast<int>(rank);
  // Starts at the wanted rank itself, so a second lock of equal rank aborts too: taking maps (2)
  // looks at 2 and 3 and ignores store (1).
  for (int r = wanted; r < static_cast<int>(held.size()); ++r) {
    if (held[r] > 0) {
      std::fprintf(stderr, "lock order violated: taking the %s lock while holding the %s lock\n",
                   rank_name(wanted), rank_name(r));
      std::abort();
    }
  }
  ++held[wanted];
}

void note_unlock(LockRank rank) { --held[static_cast<int>(rank)]; }

}  // namespace quillet::server::detail
#endif
