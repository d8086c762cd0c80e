#include "lib/task_runtime.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <thread>

namespace lumidra::lib {
namespace {
thread_local bool t_blocking_thread = false;
}

TaskRuntime::TaskRuntime(std::size_t task_threads, std::size_t blocking_threads) {
  if (task_threads == 0) task_threads = std::max<std::size_t>(8, 2 * std::thread::hardware_concurrency());
  tasks_ = std::make_unique<asio::thread_pool>(task_threads);
  blocking_ = std::make_unique<asio::thread_pool>(std::max<std::size_t>(1, blocking_threads));
}

TaskRuntime::~TaskRuntime() { stop(); }

void TaskRuntime::spawn(std::function<void()> fn) {
  if (tasks_) asio::post(*tasks_, std::move(fn));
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
