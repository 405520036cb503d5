#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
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
// How many threads it runs.
std::size_t blocking_pool_size();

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

namespace detail {
template <class R>
struct StartedState {
  OneShot ended;
  std::optional<BlockingResult<R>> result;  // set before `ended` fires
};

// The result of a started task, awaited on the awaiting coroutine's own
// executor (its strand, if it runs on one). Takes its own share of the
// state, so the awaitable may outlive the StartedTask it came from.
template <class R>
asio::awaitable<BlockingResult<R>> result_of(std::shared_ptr<StartedState<R>> state) {
  const bool ended = co_await state->ended.wait();
  if (!ended) co_return std::unexpected(BlockingTaskFailed{});
  co_return std::move(*state->result);
}
}  // namespace detail

// A task put on the blocking pool at once, whose result its starter awaits
// later, so that the two work side by side (an upload reads the next
// stretch of its body while the last one goes to the disk). Made by
// start_blocking().
//
// The task reports its end through a OneShot, which touches the awaiting
// coroutine only while it still waits: a task may end after the coroutine,
// or the io_context it ran on, is gone (a host stopped while its upload's
// write runs), and then reaches nothing of either.
template <class R>
class StartedTask {
 public:
  explicit StartedTask(std::shared_ptr<detail::StartedState<R>> state) : state_(std::move(state)) {}

  // Completes once the task has ended, with its result, on the awaiting
  // coroutine's executor; BlockingTaskFailed also when that coroutine is
  // cancelled first. Await it once.
  asio::awaitable<BlockingResult<R>> result() { return detail::result_of(state_); }

 private:
  std::shared_ptr<detail::StartedState<R>> state_;
};

// Runs `f()` on the blocking pool, starting now; no exception escapes: one
// thrown by `f` becomes BlockingTaskFailed. `f` runs to its end whether or
// not its result is ever awaited, so it must own everything it touches.
template <class F>
StartedTask<std::invoke_result_t<std::decay_t<F>&>> start_blocking(F&& f) {
  using Result = std::invoke_result_t<std::decay_t<F>&>;
  auto state = std::make_shared<detail::StartedState<Result>>();
  auto task = std::make_unique<std::decay_t<F>>(std::forward<F>(f));
  asio::post(blocking_pool(), [state, task = std::move(task)]() mutable {
    state->result.emplace(detail::invoke_catching(*task));
    // What the task owns is let go before its end is told: whoever awaits
    // it finds it released.
    task.reset();
    state->ended.fire();
  });
  return StartedTask<Result>(std::move(state));
}

// Runs `f()` on the blocking pool, started at the call, and resumes the
// awaiting coroutine on its own executor with the result (a started task
// awaited at once; BlockingTaskFailed when that coroutine is cancelled
// first). `f` runs to its end even when the awaiting coroutine goes away
// meanwhile, so it must own everything it touches.
//
// Name the callable before awaiting: g++ 12 destroys a lambda (or another
// aggregate) that is made inside a co_await expression twice, so write
//   auto task = [...] { ... };
//   auto result = co_await run_blocking(std::move(task));
// (`f` is taken by reference and moved from, so that a temporary that is
// destroyed twice all the same is at least empty the second time.)
template <class F>
asio::awaitable<BlockingResult<std::invoke_result_t<std::decay_t<F>&>>> run_blocking(F&& f) {
  return start_blocking(std::forward<F>(f)).result();
}

}  // namespace quillet::server::runtime
