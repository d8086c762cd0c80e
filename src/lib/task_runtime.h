#pragma once
// The shared task runtime: a pool of task threads on which task commands run,
// and a larger pool for their blocking work (files, images, documents, DNS).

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

// What became of a piece of blocking work: its value, or why it did not finish
// (an exception escaped it, or the runtime stopped before it ran).
template <class T>
struct BlockingOutcome {
  std::optional<T> value;
  std::string failure;  // set when !value
  bool ok() const { return value.has_value(); }
};

class TaskRuntime {
 public:
  // 0 task threads: twice the hardware threads, at least 8.
  explicit TaskRuntime(std::size_t task_threads = 0, std::size_t blocking_threads = 64);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Starts fn on a task thread; nobody waits for it.
  void spawn(std::function<void()> fn);

  // Runs fn on the blocking pool and waits for it. Called from the blocking
  // pool itself it runs inline, so nested work cannot exhaust the pool.
  template <class F>
  auto run_blocking(F&& fn) -> BlockingOutcome<std::invoke_result_t<F>> {
    using T = std::invoke_result_t<F>;
    static_assert(!std::is_void_v<T>, "blocking work returns a value (use a Status)");
    BlockingOutcome<T> out;
    if (on_blocking_thread()) {
      try {
        out.value.emplace(fn());
      } catch (const std::exception& e) {
        out.failure = e.what();
      } catch (...) {
        out.failure = "unknown failure";
      }
      return out;
    }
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

  // Stops both pools and joins their threads; work not yet started is dropped.
  void stop();

 private:
  void post_blocking(std::function<void()> fn);
  static bool on_blocking_thread();

  std::unique_ptr<asio::thread_pool> tasks_;
  std::mutex blocking_mu_;  // guards blocking_ against stop()
  std::unique_ptr<asio::thread_pool> blocking_;
};

}  // namespace lumidra::lib
