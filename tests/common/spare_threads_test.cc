#include "common/spare_threads.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace lumidra {
namespace {

// Each job waits for the next one to start: a pool that queued jobs behind
// busy threads would never finish.
void run_chain(int jobs) {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0, finished = 0;
  for (int i = 0; i < jobs; ++i) {
    ASSERT_TRUE(run_on_spare_thread([&, i] {
      std::unique_lock lock(mutex);
      ++started;
      changed.notify_all();
      changed.wait(lock, [&] { return started > i + 1 || i + 1 == jobs; });
      ++finished;
      changed.notify_all();
    }));
  }
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return finished == jobs; }));
}

// Before the test below, whose extra threads end as it finishes: a fork must
// not meet a thread on its way out.
TEST(SpareThreads, AForkedChildRunsJobsOnThreadsOfItsOwn) {
  run_chain(4);  // the parent keeps idle threads, which the child has not
  // Forked once those threads are back waiting: one caught freeing what its
  // job held would leave the allocator's locks taken in the child.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::promise<int> done;
    std::future<int> value = done.get_future();
    bool ran = run_on_spare_thread([&] { done.set_value(7); });
    ::_exit(ran && value.wait_for(std::chrono::seconds(30)) == std::future_status::ready && value.get() == 7 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(SpareThreads, JobsThatWaitOnEachOtherAllRun) {
  run_chain(24);  // more than are kept idle
  run_chain(24);  // again, on the threads kept from the first round
}

}  // namespace
}  // namespace lumidra
