#pragma once
// Waiting without holding a thread: what asynchronous command bodies and the
// gateway client use. Bodies are C++20 coroutines (asio::awaitable, here
// lib::Async<T>) on the task runtime's threads; every co_await below suspends
// the coroutine and frees its thread until the wait is over.
//
// Usage
// -----
//   // a task command whose body waits on the gateway (see lib/command_table.h):
//   table.add({"get_task", lib::Mode::task},
//             [s](lib::CallContext& ctx, std::string id) -> lib::Async<Result<TaskDetail>> {
//               co_return co_await fetch_task_async(*s, id);      // gateway/*.h: the *_async calls
//             },
//             arg<std::string>("taskId"));
//
//   co_await lib::sleep_for(std::chrono::milliseconds(300));    // a timer, no thread
//   BlockingOutcome<R> out = co_await lib::offload([&] { return decode(bytes); });
//                                                    // on the blocking pool; !out.ok(): it threw
//   R r = co_await ctx.blocking_async([&] { ... });  // the same, failures as the command's
//                                                    // worker-failure message (Mode::worker)
//   std::optional<BlockingOutcome<R>> o = co_await lib::offload_within(5s, fn);
//                                                    // nullopt: not done in time (fn goes on)
//   T v = lib::run_here(op());                       // drives a coroutine on this thread until
//                                                    // it ends (sync callers and tests)
//
// Rules: parameters a coroutine takes by reference must outlive it, so
// co_await a call at once; lambdas passed to offload may capture the awaiting
// coroutine's locals by reference. Outside a runtime (run_here) offload runs
// its work inline. GCC 12 destroys a lambda written inside a co_await
// expression twice: one that captures by value anything owning (a string, a
// shared_ptr) goes into a variable first,
//   auto work = [p] { return decode(*p); };  auto out = co_await lib::offload(std::move(work));
// Lambdas capturing only by reference, and arguments of any other type, are safe.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include "lib/task_runtime.h"

namespace lumidra::lib {

// Runs fn on the blocking pool of the runtime the coroutine runs on (inline
// outside a runtime, and on a blocking thread) and resumes with its outcome.
template <class F>
Async<BlockingOutcome<std::invoke_result_t<F&>>> offload(F fn) {
  auto executor = co_await asio::this_coro::executor;
  TaskRuntime* runtime = TaskRuntime::of(executor);
  if (runtime == nullptr || TaskRuntime::on_blocking_thread()) co_return detail::run_caught(fn);
  auto done = runtime->blocking_async(std::move(fn));
  co_return co_await std::move(done);
}

// offload with a time limit: nullopt when fn has not finished within `limit`.
// The work is then abandoned, not stopped: it finishes in the background and
// its outcome is dropped, so fn must own (or share) what it touches. Outside
// a runtime it runs on a thread of its own.
template <class F>
Async<std::optional<BlockingOutcome<std::invoke_result_t<F&>>>> offload_within(std::chrono::milliseconds limit,
                                                                                F fn) {
  using Out = std::optional<BlockingOutcome<std::invoke_result_t<F&>>>;
  auto executor = co_await asio::this_coro::executor;
  TaskRuntime* runtime = TaskRuntime::of(executor);
  // Built in its own statement: GCC 12 destroys a lambda written inside a
  // co_await expression twice.
  auto raced = asio::async_initiate<const asio::use_awaitable_t<>&, void(Out)>(
      [executor, runtime, limit](auto handler, F f) {
        using H = decltype(handler);
        // The clock lives on the caller's executor and only there; the work
        // holds just the slot, so work that outlives the wait (and the
        // caller's io_context) touches nothing of it.
        struct Clock {
          explicit Clock(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), timer(strand) {}
          asio::strand<asio::any_io_executor> strand;
          asio::steady_timer timer;
        };
        struct Slot {
          Slot(H h, F work) : handler(std::move(h)), fn(std::move(work)) {}
          std::mutex mu;
          std::optional<H> handler;  // taken by whichever ends first
          std::weak_ptr<Clock> clock;
          F fn;
        };
        auto slot = std::make_shared<Slot>(std::move(handler), std::move(f));
        auto clock = std::make_shared<Clock>(executor);
        slot->clock = clock;
        asio::post(clock->strand, [clock, slot, limit] {
          clock->timer.expires_after(limit);
          clock->timer.async_wait([clock, slot](const std::error_code& ec) {
            if (ec) return;
            std::lock_guard lock(slot->mu);
            if (!slot->handler) return;
            detail::post_result(std::move(*slot->handler), Out());
            slot->handler.reset();
          });
        });
        auto job = [slot] {
          auto out = detail::run_caught(slot->fn);
          // Under the lock with the handler still there, the clock's wait is
          // pending (or its handler waits for this lock): the caller's
          // executor is alive for both posts.
          // The clock is let go before the result is posted: once the caller
          // has its result its io_context may go, and a clock released on
          // this thread after that would touch the context's dead services.
          std::lock_guard lock(slot->mu);
          if (!slot->handler) return;
          if (auto c = slot->clock.lock()) asio::post(c->strand, [c] { c->timer.cancel(); });
          detail::post_result(std::move(*slot->handler), Out(std::move(out)));
          slot->handler.reset();
        };
        if (runtime != nullptr) {
          runtime->run_detached(std::move(job));
        } else {
          std::thread(std::move(job)).detach();
        }
      },
      asio::use_awaitable, std::move(fn));
  co_return co_await std::move(raced);
}

// Suspends the coroutine for `duration` on a timer.
Async<void> sleep_for(std::chrono::steady_clock::duration duration);

// Runs `op` to its end on the calling thread (a private io_context) and
// returns its value; what escaped it is thrown again here.
template <class T>
T run_here(Async<T> op) {
  asio::io_context io;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> out;
  std::exception_ptr failure;
  asio::co_spawn(
      io,
      [&]() -> Async<void> {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(op);
          out.emplace(true);
        } else {
          out.emplace(co_await std::move(op));
        }
      },
      [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  if (!out) throw std::runtime_error("operation abandoned");
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

}  // namespace lumidra::lib
