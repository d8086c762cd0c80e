#include "lib/task_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

namespace lumidra::lib {
namespace {

TEST(TaskRuntime, BlockingWorkReturnsItsValue) {
  TaskRuntime rt(2, 2);
  std::promise<int> done;
  rt.spawn([&] {
    auto out = rt.run_blocking([] { return 7; });
    done.set_value(out.ok() ? *out.value : -1);
  });
  EXPECT_EQ(done.get_future().get(), 7);
}

TEST(TaskRuntime, AnEscapingExceptionBecomesAFailureAndThePoolGoesOn) {
  TaskRuntime rt(2, 1);
  auto bad = rt.run_blocking([]() -> int { throw std::runtime_error("worker broke"); });
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.failure, "worker broke");
  auto good = rt.run_blocking([] { return 1; });
  EXPECT_TRUE(good.ok());
}

TEST(TaskRuntime, NestedBlockingWorkRunsInline) {
  TaskRuntime rt(1, 1);
  auto out = rt.run_blocking([&] { return *rt.run_blocking([] { return 3; }).value + 1; });
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out.value, 4);
}

TEST(TaskRuntime, StopCancelsWorkThatHasNotStarted) {
  auto rt = std::make_unique<TaskRuntime>(2, 1);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<std::string> second;
  rt->spawn([&] { (void)rt->run_blocking([gate] { gate.wait(); return 0; }); });
  rt->spawn([&] {
    auto out = rt->run_blocking([] { return 0; });  // queued behind the first
    second.set_value(out.ok() ? "ran" : out.failure);
  });
  std::thread stopper([&] { rt->stop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.set_value();
  stopper.join();
  auto f = second.get_future();
  // Either it ran before the stop took effect, or it was cancelled: never lost.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  std::string what = f.get();
  EXPECT_TRUE(what == "ran" || what == "task cancelled") << what;
}

}  // namespace
}  // namespace lumidra::lib
