#pragma once

#include <mutex>

// The server state's locks are always taken in one order: store, then maps,
// then activity. RankedMutex is a std::mutex that, in debug builds, aborts
// when a thread takes a lock whose rank is not above every rank it already
// holds, so a wrong order shows up at once instead of as a rare deadlock.
namespace quillet::server {

enum class LockRank : int { Store = 1, Maps = 2, Activity = 3 };

namespace detail {
#ifndef NDEBUG
void note_lock(LockRank rank);
void note_unlock(LockRank rank);
#else
inline void note_lock(LockRank) {}
inline void note_unlock(LockRank) {}
#endif
}  // namespace detail

class RankedMutex {
 public:
  explicit RankedMutex(LockRank rank) : rank_(rank) {}
  RankedMutex(const RankedMutex&) = delete;
  RankedMutex& operator=(const RankedMutex&) = delete;

  void lock() {
    detail::note_lock(rank_);
    mutex_.lock();
  }
  void unlock() {
    mutex_.unlock();
    detail::note_unlock(rank_);
  }

 private:
  LockRank rank_;
  std::mutex mutex_;
};

}  // namespace quillet::server
