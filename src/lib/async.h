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
//   std::optional<T> a = co_await lib::await_answer<T>(
//       [&](std::function<void(T)> answer) { service.request(..., answer); }, limit);
//                                                    // an answer by callback from any thread;
//                                                    // nullopt: dropped unanswered, or the limit passed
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
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include "lib/task_runtime.h"

namespace lumidra::lib {

namespace detail {
// A wait's time limit. It lives on the caller's executor and only there; the
// answering side holds a weak reference, so an answer that outlives the wait
// (and the caller's io_context) touches nothing of it.
struct LimitClock {
  explicit LimitClock(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;

  // `expired` runs on the strand once `limit` has passed uncancelled.
  template <class F>
  static std::shared_ptr<LimitClock> start(const asio::any_io_executor& ex, std::chrono::milliseconds limit,
                                           F expired) {
    auto clock = std::make_shared<LimitClock>(ex);
    asio::post(clock->strand, [clock, limit, expired = std::move(expired)]() mutable {
      clock->timer.expires_after(limit);
      clock->timer.async_wait([clock, expired = std::move(expired)](const std::error_code& ec) mutable {
        if (!ec) expired();
      });
    });
    return clock;
  }
  // Let go before the result is posted: once the caller has its result its
  // io_context may go, and a clock released on another thread after that
  // would touch the context's dead services.
  static void cancel(const std::weak_ptr<LimitClock>& clock) {
    if (auto c = clock.lock()) asio::post(c->strand, [c] { c->timer.cancel(); });
  }
};
}  // namespace detail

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
        struct Slot {
          Slot(H h, F work) : handler(std::move(h)), fn(std::move(work)) {}
          std::mutex mu;
          std::optional<H> handler;  // taken by whichever ends first
          std::weak_ptr<detail::LimitClock> clock;
          F fn;
        };
        auto slot = std::make_shared<Slot>(std::move(handler), std::move(f));
        slot->clock = detail::LimitClock::start(executor, limit, [slot] {
          std::lock_guard lock(slot->mu);
          if (!slot->handler) return;
          detail::post_result(std::move(*slot->handler), Out());
          slot->handler.reset();
        });
        auto job = [slot] {
          auto out = detail::run_caught(slot->fn);
          // Under the lock with the handler still there, the clock's wait is
          // pending (or its handler waits for this lock): the caller's
          // executor is alive for both posts.
          std::lock_guard lock(slot->mu);
          if (!slot->handler) return;
          detail::LimitClock::cancel(slot->clock);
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

// Waits, without a thread, for an answer that arrives by callback: `start`
// is called at once with `answer`, a std::function<void(T)> to call (at most
// once matters; any thread). Resumes with the answer, or with nullopt when
// every copy of `answer` is dropped uncalled or, given a limit, when the limit
// passes first (a late answer is then dropped).
template <class T, class Start>
Async<std::optional<T>> await_answer(Start start, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  using Out = std::optional<T>;
  auto executor = co_await asio::this_coro::executor;
  // Built in its own statement: GCC 12 destroys a lambda written inside a
  // co_await expression twice.
  auto answered = asio::async_initiate<const asio::use_awaitable_t<>&, void(Out)>(
      [executor, limit](auto handler, Start begin) {
        using H = decltype(handler);
        struct Slot {
          explicit Slot(H h) : handler(std::move(h)) {}
          std::mutex mu;
          std::optional<H> handler;  // taken by whichever ends first
          std::weak_ptr<detail::LimitClock> clock;
          void give(Out out) {
            std::lock_guard lock(mu);
            if (!handler) return;
            detail::LimitClock::cancel(clock);
            detail::post_result(std::move(*handler), std::move(out));
            handler.reset();
          }
        };
        // Shared by every copy of the answer function; the last one gone
        // ends a wait nobody will answer.
        struct Answer {
          std::shared_ptr<Slot> slot;
          ~Answer() { slot->give(Out()); }
        };
        auto slot = std::make_shared<Slot>(std::move(handler));
        if (limit) slot->clock = detail::LimitClock::start(executor, *limit, [slot] { slot->give(Out()); });
        std::shared_ptr<Answer> held(new Answer{slot});
        begin(std::function<void(T)>([held](T value) { held->slot->give(Out(std::move(value))); }));
      },
      asio::use_awaitable, std::move(start));
  co_return co_await std::move(answered);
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
