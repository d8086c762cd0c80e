/*
 * Waits on a steady timer that lives in the coroutine's frame, on its executor.
 */
#include "lib/async.h"

namespace lumidra::lib {

Async<void> sleep_for(std::chrono::steady_clock::duration duration) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace lumidra::lib
