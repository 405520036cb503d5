#pragma once

// g++ 12 at -O2 follows the memory of some coroutine frames from Asio's
// awaitable_frame_base::operator new (std::aligned_alloc, or a block the
// thread keeps for reuse) into the frame's class-specific operator delete,
// takes that for the global one, and warns at the coroutine's closing
// brace that the two do not match (-Wmismatched-new-delete). They do: that
// operator delete hands the block back to the thread's cache or to
// std::free. Which coroutines draw the warning depends on what the
// optimiser inlines, so it is silenced around each coroutine that draws
// it, and only there:
//
//   QUILLET_FRAME_DELETE_WARNING_OFF
//   asio::awaitable<void> serve(...) { ... }
//   QUILLET_FRAME_DELETE_WARNING_ON
#if defined(__GNUC__) && !defined(__clang__)
#define QUILLET_FRAME_DELETE_WARNING_OFF \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
#define QUILLET_FRAME_DELETE_WARNING_ON _Pragma("GCC diagnostic pop")
#else
#define QUILLET_FRAME_DELETE_WARNING_OFF
#define QUILLET_FRAME_DELETE_WARNING_ON
#endif
