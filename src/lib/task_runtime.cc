#include "lib/task_runtime.h"

#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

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

// The blocking pool. An idle thread waits on its own condition and the most
// recently idle one is woken first: with calls coming one after another the
// same warm thread takes each, where a shared condition wakes the longest
// idle (cold) of many threads, the hand-off's tail many times its median.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~BlockingPool() { stop(); }

  void post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (stopping_) return;  // dropped: fn is destroyed after the lock is released
    jobs_.push_back(std::move(fn));
    if (!idle_.empty()) {
      Idle* next = idle_.back();
      idle_.pop_back();
      next->woken = true;
      // Under the lock: a thread that is stopping may otherwise be gone.
      next->cv.notify_one();
    }
  }

  // Lets running jobs finish, joins the threads, then drops the queued jobs.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (Idle* t : idle_) t->cv.notify_one();
      idle_.clear();
    }
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mu_);
      dropped.swap(jobs_);
    }
  }

 private:
  struct Idle {
    std::condition_variable cv;
    bool woken = false;
  };

  void run() {
    t_blocking_thread = true;
    Idle me;
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (jobs_.empty()) {
        me.woken = false;
        idle_.push_back(&me);
        me.cv.wait(lock, [&] { return me.woken || stopping_; });
        continue;
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // its captures go before the lock is taken again
      lock.lock();
    }
  }

  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  std::vector<Idle*> idle_;  // most recently idle last
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

TaskRuntime::TaskRuntime(std::size_t task_threads, std::size_t blocking_threads) {
  if (task_threads == 0) task_threads = std::max<std::size_t>(8, 2 * std::thread::hardware_concurrency());
  tasks_ = std::make_unique<asio::thread_pool>(task_threads);
  asio::make_service<RuntimeHook>(*tasks_, this);
  blocking_ = std::make_unique<BlockingPool>(std::max<std::size_t>(1, blocking_threads));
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
  blocking_->post(std::move(fn));
}

bool TaskRuntime::on_blocking_thread() { return t_blocking_thread; }

void TaskRuntime::stop() {
  // Blocking work first: queued jobs are destroyed, so tasks waiting on them
  // wake up with a cancellation instead of keeping the task pool from joining.
  std::unique_ptr<BlockingPool> blocking;
  {
    std::lock_guard lock(blocking_mu_);
    blocking = std::move(blocking_);
  }
  if (blocking) {
    blocking->stop();
    blocking.reset();
  }
  if (tasks_) {
    tasks_->stop();
    tasks_->join();
    tasks_.reset();
  }
}

}  // namespace lumidra::lib
