#include "desktop/background_threads.hpp"

#include <exception>
#include <string>

#include "core/log.hpp"
#include "desktop/texts.hpp"

namespace quillet::desktop {

void BackgroundThreads::reap_finished_locked(std::list<Entry>& reaped) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (it->finished) reaped.splice(reaped.end(), entries_, it);
    it = next;
  }
}

void BackgroundThreads::spawn(std::move_only_function<void()> work) {
  std::list<Entry> reaped;
  {
    std::lock_guard lock(mutex_);
    reap_finished_locked(reaped);
    Entry& entry = entries_.emplace_back();
    entry.thread = std::thread([this, &entry, work = std::move(work)]() mutable {
      try {
        work();
      } catch (const std::exception& error) {
        core::log::error(kHostLogTarget, std::string("background work failed: ") + error.what());
      }
      std::lock_guard done(mutex_);
      entry.finished = true;
    });
  }
  // Finished threads are joined outside the lock; their work has ended, so
  // the joins return at once.
  for (Entry& entry : reaped) entry.thread.join();
}

void BackgroundThreads::wait_all() {
  for (;;) {
    std::list<Entry> running;
    {
      std::lock_guard lock(mutex_);
      if (entries_.empty()) return;
      running.splice(running.end(), entries_);
    }
    // The entries move between lists without moving in memory, so a thread
    // that marks itself finished still writes to its own entry.
    for (Entry& entry : running) entry.thread.join();
  }
}

}  // namespace quillet::desktop
