#pragma once
// The shared task runtime: a pool of task threads on which task commands run,
// and a larger pool for their blocking work (files, images, documents, DNS).
// Asynchronous bodies (lib/async.h) run as coroutines on the task threads and
// hold none of them while they wait.

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace asio {
class thread_pool;
}

namespace lumidra::lib {

class BlockingPool;

template <class T>
using Async = asio::awaitable<T>;

// What became of a piece of blocking work: its value, or why it did not finish
// (an exception escaped it, or the runtime stopped before it ran).
template <class T>
struct BlockingOutcome {
  std::optional<T> value;
  std::string failure;  // set when !value
  bool ok() const { return value.has_value(); }
};

namespace detail {
template <class F>
auto run_caught(F& fn) -> BlockingOutcome<std::invoke_result_t<F&>> {
  BlockingOutcome<std::invoke_result_t<F&>> out;
  try {
    out.value.emplace(fn());
  } catch (const std::exception& e) {
    out.failure = e.what();
  } catch (...) {
    out.failure = "unknown failure";
  }
  return out;
}

// Resumes a waiting coroutine with `value` on its own executor.
template <class Handler, class V>
void post_result(Handler&& handler, V&& value) {
  auto ex = asio::get_associated_executor(handler);
  asio::post(ex, [h = std::forward<Handler>(handler), v = std::forward<V>(value)]() mutable { std::move(h)(std::move(v)); });
}
}  // namespace detail

class TaskRuntime {
 public:
  // 0 task threads: twice the hardware threads, at least 8.
  explicit TaskRuntime(std::size_t task_threads = 0, std::size_t blocking_threads = 64);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Starts fn on a task thread; nobody waits for it.
  void spawn(std::function<void()> fn);

  // Starts the coroutine `body()` on the task threads; `done` gets what
  // escaped it (null when it finished). Stopped, the runtime drops both
  // unrun; their destructors are the caller's last word.
  void spawn_async(std::function<Async<void>()> body, std::function<void(std::exception_ptr)> done);

  // The runtime whose task threads `executor` schedules on, or nullptr (an
  // io_context of run_here, for instance).
  static TaskRuntime* of(const asio::any_io_executor& executor);

  // Runs fn on the blocking pool and waits for it. Called from the blocking
  // pool itself it runs inline, so nested work cannot exhaust the pool.
  template <class F>
  auto run_blocking(F&& fn) -> BlockingOutcome<std::invoke_result_t<F>> {
    using T = std::invoke_result_t<F>;
    static_assert(!std::is_void_v<T>, "blocking work returns a value (use a Status)");
    BlockingOutcome<T> out;
    if (on_blocking_thread()) return detail::run_caught(fn);
    // Only the job owns the promise: a job dropped unrun breaks it.
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> future = promise->get_future();
    post_blocking([promise = std::move(promise), f = std::forward<F>(fn)]() mutable {
      try {
        promise->set_value(f());
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    try {
      out.value.emplace(future.get());
    } catch (const std::future_error&) {
      out.failure = "task cancelled";
    } catch (const std::exception& e) {
      out.failure = e.what();
    } catch (...) {
      out.failure = "unknown failure";
    }
    return out;
  }

  // The awaitable form of run_blocking: the coroutine is suspended (no thread
  // held) until fn has run on the blocking pool, then resumes on its own
  // executor. A job the stopping runtime drops resumes it with "task cancelled".
  template <class F>
  Async<BlockingOutcome<std::invoke_result_t<F&>>> blocking_async(F fn) {
    using Out = BlockingOutcome<std::invoke_result_t<F&>>;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Out)>(
        [this](auto handler, F f) {
          using H = decltype(handler);
          struct Job {
            H handler;
            F fn;
            bool sent = false;
            void finish(Out out) {
              sent = true;
              detail::post_result(std::move(handler), std::move(out));
            }
            ~Job() {
              if (sent) return;
              Out cancelled;
              cancelled.failure = "task cancelled";
              finish(std::move(cancelled));
            }
          };
          std::shared_ptr<Job> job(new Job{std::move(handler), std::move(f)});
          post_blocking([job] { job->finish(detail::run_caught(job->fn)); });
        },
        asio::use_awaitable, std::move(fn));
  }

  // Stops both pools and joins their threads; work not yet started is dropped.
  void stop();

  // Starts fn on the blocking pool; nobody waits for it (dropped unrun once
  // the runtime stops).
  void run_detached(std::function<void()> fn) { post_blocking(std::move(fn)); }

  static bool on_blocking_thread();

 private:
  void post_blocking(std::function<void()> fn);

  std::unique_ptr<asio::thread_pool> tasks_;
  std::mutex blocking_mu_;  // guards blocking_ against stop()
  std::unique_ptr<BlockingPool> blocking_;
};

}  // namespace lumidra::lib
