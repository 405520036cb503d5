/*
 * Runs an io_context on a fixed set of threads until the Runtime is destroyed.
 */
#include "desktop/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core/log.hpp"
#include "desktop/texts.hpp"

namespace quillet::desktop {

// The work guard keeps run() from returning while nothing is queued.
Runtime::Runtime(unsigned threads) : work_(std::in_place, io_.get_executor()) {
  threads = std::max(threads, 1u);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      for (;;) {
        try {
          // A throwing handler does not stop the io_context, so run() can be entered again without
          // a restart.
          io_.run();
          return;
        } catch (const std::exception& error) {
          // A handler that throws must not end the process; the runtime runs on.
          core::log::error(kHostLogTarget, std::string("runtime handler failed: ") + error.what());
        }
      }
    });
  }
}

Runtime::~Runtime() {
  if (runs_this_thread()) {
    std::fputs("a runtime was released on one of its own threads\n", stderr);
    std::abort();
  }
  work_.reset();
  io_.stop();
  // Joined here because the threads use io_, which is destroyed after this body.
  for (std::thread& thread : threads_) thread.join();
}

}  // namespace quillet::desktop
