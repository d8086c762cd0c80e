#include "lib/task_runtime.h"

#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <thread>

namespace lumidra::lib {
namespace {
thread_local bool t_blocking_thread = false;

// Lets a coroutine find the runtime from its executor alone: the task pool
// carries this service, nothing else does.
class RuntimeHook final : public asio::execution_context::service {
 public:
  using key_type = RuntimeHook;
  static asio::execution_context::id id;
  RuntimeHook(asio::execution_context& context, TaskRuntime* runtime) : service(context), runtime_(runtime) {}
  // Only looked up once has_service said it is there.
  explicit RuntimeHook(asio::execution_context& context) : service(context), runtime_(nullptr) {}
  TaskRuntime* runtime() const { return runtime_; }

 private:
  void shutdown() override {}
  TaskRuntime* runtime_;
};

asio::execution_context::id RuntimeHook::id;

}  // namespace

TaskRuntime::TaskRuntime(std::size_t task_threads, std::size_t blocking_threads) {
  if (task_threads == 0) task_threads = std::max<std::size_t>(8, 2 * std::thread::hardware_concurrency());
  tasks_ = std::make_unique<asio::thread_pool>(task_threads);
  asio::make_service<RuntimeHook>(*tasks_, this);
  blocking_ = std::make_unique<asio::thread_pool>(std::max<std::size_t>(1, blocking_threads));
}

TaskRuntime::~TaskRuntime() { stop(); }

void TaskRuntime::spawn(std::function<void()> fn) {
  if (tasks_) asio::post(*tasks_, std::move(fn));
}

void TaskRuntime::spawn_async(std::function<Async<void>()> body, std::function<void(std::exception_ptr)> done) {
  if (!tasks_) return;
  asio::co_spawn(tasks_->get_executor(), std::move(body), std::move(done));
}

TaskRuntime* TaskRuntime::of(const asio::any_io_executor& executor) {
  if (!executor) return nullptr;
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  if (!asio::has_service<RuntimeHook>(context)) return nullptr;
  return asio::use_service<RuntimeHook>(context).runtime();
}

void TaskRuntime::post_blocking(std::function<void()> fn) {
  std::lock_guard lock(blocking_mu_);
  if (!blocking_) return;  // stopping: dropping fn breaks its promise, the waiter sees a cancellation
  asio::post(*blocking_, [f = std::move(fn)]() mutable {
    t_blocking_thread = true;
    f();
  });
}

bool TaskRuntime::on_blocking_thread() { return t_blocking_thread; }

void TaskRuntime::stop() {
  // Blocking work first: queued jobs are destroyed, so tasks waiting on them
  // wake up with a cancellation instead of keeping the task pool from joining.
  std::unique_ptr<asio::thread_pool> blocking;
  {
    std::lock_guard lock(blocking_mu_);
    blocking = std::move(blocking_);
  }
  if (blocking) {
    blocking->stop();
    blocking->join();
    blocking.reset();
  }
  if (tasks_) {
    tasks_->stop();
    tasks_->join();
    tasks_.reset();
  }
}

}  // namespace lumidra::lib
