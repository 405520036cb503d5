/*
 * Runs each job on a new thread while below the limit and queues the rest, which threads finishing
 * a job then take in order of arrival.
 */
#include "desktop/blocking_pool.hpp"

#include <utility>

namespace quillet::desktop {

BlockingPool::~BlockingPool() {
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(waiting_);
  }
  // Destroyed outside the lock: a job's captures (a responder) may answer.
  dropped.clear();
  threads_.wait_all();
}

void BlockingPool::post(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (running_ >= limit_) {
      waiting_.push_back(std::move(job));
      return;
    }
    ++running_;
  }
  threads_.spawn([this, job = std::move(job)]() mutable { run(std::move(job)); });
}

void BlockingPool::run(std::move_only_function<void()> job) {
  for (;;) {
    job();
    // Destroys the job's captures before the lock is taken, so their destructors may call post.
    job = nullptr;
    std::lock_guard lock(mutex_);
    if (waiting_.empty() || stopping_) {
      --running_;
      return;
    }
    // The thread keeps its place in running_, so the count stays unchanged between jobs.
    job = std::move(waiting_.front());
    waiting_.pop_front();
  }
}

}  // namespace quillet::desktop
