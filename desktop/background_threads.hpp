#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

// Short-lived threads that belong to no runtime (the host manager's restart,
// release and remote threads). Nobody waits for one when it starts; the
// owner waits for all of them before it goes away, so none outlives what it
// works on.
namespace quillet::desktop {

class BackgroundThreads {
 public:
  BackgroundThreads() = default;
  BackgroundThreads(const BackgroundThreads&) = delete;
  BackgroundThreads& operator=(const BackgroundThreads&) = delete;
  ~BackgroundThreads() { wait_all(); }

  // Runs `work` on a new thread. Any thread may call this, one of these
  // threads included.
  void spawn(std::move_only_function<void()> work);
  // Returns once every thread started so far, and every thread those start
  // meanwhile, has ended. Must not be called from one of these threads.
  void wait_all();

 private:
  struct Entry {
    std::thread thread;
    bool finished = false;
  };
  // Joins the entries whose work has ended; mutex_ held.
  void reap_finished_locked(std::list<Entry>& reaped);

  std::mutex mutex_;
  std::list<Entry> entries_;
};

}  // namespace quillet::desktop
