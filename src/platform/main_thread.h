#pragma once
// Work for the GTK main thread, posted from any thread and run in the order
// posted. Everything that touches GTK or WebKit goes through here.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace lumidra::platform {

class MainThreadQueue {
 public:
  MainThreadQueue() = default;
  ~MainThreadQueue();
  MainThreadQueue(const MainThreadQueue&) = delete;
  MainThreadQueue& operator=(const MainThreadQueue&) = delete;

  // Thread-safe. After close() posts are dropped.
  void post(std::function<void()> fn);
  // Stops taking work (at shutdown); pending work is dropped.
  void close();

 private:
  static int drain(void* self);
  std::mutex mu_;
  std::deque<std::function<void()>> q_;
  bool scheduled_ = false;
  bool closed_ = false;
  unsigned source_ = 0;
};

}  // namespace lumidra::platform
