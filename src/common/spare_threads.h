#pragma once
// Threads kept from one short job to the next. Starting a thread costs about
// as much as writing a quarter of a megabyte here, and one save of a large
// project starts several (the canvas's writers, the file's writer).

#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace lumidra {

// Runs `job` on a kept thread that is idle, or on a new one: a job never
// waits behind another, so jobs may wait on each other. Up to a few threads
// are kept when idle. False, with `job` not run, only when no thread could be
// had at all; the caller then does the work itself. The caller waits for the
// job's end in its own way (the job must not outlive what it uses).
bool run_on_spare_thread(std::function<void()> job);

// `job` on a spare thread, or here when none can be had; its result comes
// through the future (which, unlike std::async's, does not wait when dropped).
template <class F>
std::future<std::invoke_result_t<F&>> run_aside(F job) {
  using R = std::invoke_result_t<F&>;
  auto done = std::make_shared<std::promise<R>>();
  std::future<R> result = done->get_future();
  auto run = [job = std::move(job), done]() mutable {
    if constexpr (std::is_void_v<R>) {
      job();
      done->set_value();
    } else {
      done->set_value(job());
    }
  };
  if (!run_on_spare_thread(run)) run();
  return result;
}

}  // namespace lumidra
