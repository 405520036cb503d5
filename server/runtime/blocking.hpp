#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "server/runtime/asio.hpp"
#include "server/runtime/one_shot.hpp"

// File work that blocks a thread (opening, reading, renaming, removing) runs
// on one process-wide pool, so the threads that serve connections never wait
// on a disk.
namespace quillet::server::runtime {

// The pool; created on first use, joined at process exit.
asio::thread_pool& blocking_pool();

// The task ended without a result (it threw).
struct BlockingTaskFailed {
  static constexpr std::string_view kMessage = "background task failed";
  std::string_view message() const { return kMessage; }
  friend bool operator==(const BlockingTaskFailed&, const BlockingTaskFailed&) = default;
};

template <class R>
using BlockingResult = std::expected<R, BlockingTaskFailed>;

namespace detail {
template <class F>
BlockingResult<std::invoke_result_t<F&>> invoke_catching(F& f) noexcept {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (...) {
    return std::unexpected(BlockingTaskFailed{});
  }
}
}  // namespace detail

// Runs `f()` on the blocking pool and resumes the awaiting coroutine on its
// own executor (its strand, if it runs on one) with the result. No exception
// escapes: one thrown by `f` becomes BlockingTaskFailed. `f` runs to its end
// even when the awaiting coroutine goes away meanwhile, so it must own
// everything it touches.
//
// Name the callable before awaiting: g++ 12 destroys a lambda (or another
// aggregate) that is made inside a co_await expression twice, so write
//   auto task = [...] { ... };
//   auto result = co_await run_blocking(std::move(task));
// (`f` is taken by reference and moved from, so that a temporary that is
// destroyed twice all the same is at least empty the second time.)
template <class F>
asio::awaitable<BlockingResult<std::invoke_result_t<std::decay_t<F>&>>> run_blocking(F&& f) {
  using Task = std::decay_t<F>;
  using Result = BlockingResult<std::invoke_result_t<Task&>>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
      [](auto handler, Task task) {
        // Keeps the caller's executor busy until the result is back there.
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(blocking_pool(), [handler = std::move(handler), task = std::move(task),
                                     work = std::move(work)]() mutable {
          Result result = detail::invoke_catching(task);
          const auto home = work.get_executor();
          asio::dispatch(home, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
          work.reset();
        });
      },
      asio::use_awaitable, Task(std::forward<F>(f)));
}

namespace detail {
template <class R>
struct StartedState {
  OneShot ended;
  std::optional<BlockingResult<R>> result;  // set before `ended` fires
};
}  // namespace detail

// A task put on the blocking pool at once, whose result its starter awaits
// later, so that the two work side by side (an upload reads the next
// stretch of its body while the last one goes to the disk). Made by
// start_blocking().
template <class R>
class StartedTask {
 public:
  explicit StartedTask(std::shared_ptr<detail::StartedState<R>> state) : state_(std::move(state)) {}

  // Completes once the task has ended, with its result, on the awaiting
  // coroutine's executor; BlockingTaskFailed also when that coroutine is
  // cancelled first. Await it once.
  asio::awaitable<BlockingResult<R>> result() {
    const bool ended = co_await state_->ended.wait();
    if (!ended) co_return std::unexpected(BlockingTaskFailed{});
    co_return std::move(*state_->result);
  }

 private:
  std::shared_ptr<detail::StartedState<R>> state_;
};

// Runs `f()` on the blocking pool, starting now; no exception escapes (as
// with run_blocking). `f` runs to its end whether or not its result is
// ever awaited, so it must own everything it touches.
template <class F>
StartedTask<std::invoke_result_t<std::decay_t<F>&>> start_blocking(F&& f) {
  using Result = std::invoke_result_t<std::decay_t<F>&>;
  auto state = std::make_shared<detail::StartedState<Result>>();
  auto task = std::make_unique<std::decay_t<F>>(std::forward<F>(f));
  asio::post(blocking_pool(), [state, task = std::move(task)]() mutable {
    state->result = detail::invoke_catching(*task);
    // What the task owns is let go before its end is told: whoever awaits
    // it finds it released.
    task.reset();
    state->ended.fire();
  });
  return StartedTask<Result>(std::move(state));
}

}  // namespace quillet::server::runtime
