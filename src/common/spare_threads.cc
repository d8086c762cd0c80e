#include "common/spare_threads.h"

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace lumidra {
namespace {

class SpareThreads {
 public:
  bool run(std::function<void()> job) {
    std::unique_lock hold(mutex_);
    jobs_.push_back(std::move(job));
    // Every queued job has an idle thread of its own, or gets a new one.
    if (idle_ >= jobs_.size()) {
      wake_.notify_one();
      return true;
    }
    try {
      std::thread([this] { serve(); }).detach();
    } catch (const std::system_error&) {
      jobs_.pop_back();
      return false;
    }
    return true;
  }

 private:
  static constexpr std::size_t kKeptIdle = 8;

  void serve() {
    std::unique_lock hold(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(hold, [&] { return !jobs_.empty(); });
      --idle_;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      hold.unlock();
      job();
      job = nullptr;  // what it held goes before the thread is counted idle
      hold.lock();
      if (idle_ >= kKeptIdle) return;
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
};

// Never destroyed: kept threads may still be waiting when the process exits.
SpareThreads*& current_spare_threads() {
  static SpareThreads* threads = [] {
    // A forked child has none of its parent's threads, and the parent's
    // state may be caught mid-change: the child starts afresh (the old one
    // is left as it is).
    ::pthread_atfork(nullptr, nullptr, [] { current_spare_threads() = new SpareThreads; });
    return new SpareThreads;
  }();
  return threads;
}

}  // namespace

bool run_on_spare_thread(std::function<void()> job) { return current_spare_threads()->run(std::move(job)); }

}  // namespace lumidra
