#include "lib/task_runtime.h"

#include "lib/async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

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

// Settles its promise once: with what the task said, or "dropped" when the
// last copy goes away unrun (the dispatcher's replies rely on the same).
class Settle {
 public:
  explicit Settle(std::shared_ptr<std::promise<std::string>> p) : state_(std::make_shared<State>(std::move(p))) {}
  void set(const std::string& what) const { state_->set(what); }

 private:
  struct State {
    explicit State(std::shared_ptr<std::promise<std::string>> p) : promise(std::move(p)) {}
    ~State() { set("dropped"); }
    void set(const std::string& what) {
      if (!done.exchange(true)) promise->set_value(what);
    }
    std::shared_ptr<std::promise<std::string>> promise;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<State> state_;
};

TEST(TaskRuntime, StopCancelsWorkThatHasNotStarted) {
  auto rt = std::make_unique<TaskRuntime>(2, 1);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  auto second = std::make_shared<std::promise<std::string>>();
  auto f = second->get_future();
  rt->spawn([&] { (void)rt->run_blocking([gate] { gate.wait(); return 0; }); });
  {
    Settle settle(second);
    rt->spawn([&, settle] {
      auto out = rt->run_blocking([] { return 0; });  // queued behind the first
      settle.set(out.ok() ? "ran" : out.failure);
    });
  }
  std::thread stopper([&] { rt->stop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.set_value();
  stopper.join();
  // It ran before the stop took effect, its blocking work was cancelled, or the
  // task itself was dropped unrun: never left hanging.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  std::string what = f.get();
  EXPECT_TRUE(what == "ran" || what == "task cancelled" || what == "dropped") << what;
}

// Calls one after another: the thread that went idle last takes the next job
// (a warm hand-off), and every job of a burst still runs.
TEST(TaskRuntime, TheMostRecentlyIdleBlockingThreadTakesTheNextJob) {
  std::atomic<int> ran{0};  // outlives the runtime's threads
  TaskRuntime rt(1, 8);
  auto thread_of_job = [&rt] {
    auto p = std::make_shared<std::promise<std::thread::id>>();
    auto f = p->get_future();
    rt.run_detached([p] { p->set_value(std::this_thread::get_id()); });
    return f.get();
  };
  // Each job is posted once the last one's thread is idle again (and, at
  // first, once every thread has started). A shared wait would hand the jobs
  // round all eight threads; a loaded machine may still let a settle run
  // short, hence a majority.
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
  settle();
  std::thread::id previous = thread_of_job();
  int same = 0;
  for (int i = 0; i < 6; ++i) {
    settle();
    std::thread::id next = thread_of_job();
    same += next == previous;
    previous = next;
  }
  EXPECT_GE(same, 4);

  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  for (int i = 0; i < 16; ++i) {
    rt.run_detached([&ran, gate] {
      gate.wait();
      ++ran;
    });
  }
  release.set_value();
  for (int i = 0; i < 500 && ran.load() < 16; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ran.load(), 16);
}

// offload_within, on a runtime and outside one (run_here): the answer in
// time, or nullopt while the abandoned work goes on and ends on its own.
TEST(Offload, WithinALimitOrAbandoned) {
  auto race = [](std::chrono::milliseconds work_time, std::shared_ptr<std::atomic<bool>> ended) -> Async<std::string> {
    auto work = [work_time, ended] {
      std::this_thread::sleep_for(work_time);
      *ended = true;
      return 5;
    };
    auto out = co_await offload_within(std::chrono::milliseconds(100), std::move(work));
    if (!out) co_return std::string(*ended ? "late" : "abandoned");
    co_return out->ok() ? std::to_string(*out->value) : out->failure;
  };
  auto quick = std::make_shared<std::atomic<bool>>(false), slow = std::make_shared<std::atomic<bool>>(false);
  EXPECT_EQ(run_here(race(std::chrono::milliseconds(0), quick)), "5");
  EXPECT_EQ(run_here(race(std::chrono::milliseconds(400), slow)), "abandoned");

  TaskRuntime rt(1, 1);
  std::promise<std::string> a, b;
  auto fa = a.get_future(), fb = b.get_future();
  auto slow2 = std::make_shared<std::atomic<bool>>(false);
  rt.spawn_async([&]() -> Async<void> { a.set_value(co_await race(std::chrono::milliseconds(0), quick)); },
                 [](std::exception_ptr) {});
  rt.spawn_async([&]() -> Async<void> { b.set_value(co_await race(std::chrono::milliseconds(400), slow2)); },
                 [](std::exception_ptr) {});
  EXPECT_EQ(fa.get(), "5");
  EXPECT_EQ(fb.get(), "abandoned");
  while (!*slow || !*slow2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// await_answer, on a runtime and outside one: an answer from another thread,
// an answer function dropped uncalled, and a limit that passes while the
// answer is still held (the answer given after it is dropped).
TEST(AwaitAnswer, AnsweredDroppedOrTooLate) {
  auto ask = [](int how) -> Async<std::string> {
    std::function<void(int)> kept;
    std::optional<std::chrono::milliseconds> limit;
    if (how == 2) limit = std::chrono::milliseconds(20);
    auto start = [how, &kept](std::function<void(int)> answer) {
      if (how == 0) std::thread([answer] { answer(7); }).detach();
      if (how == 2) kept = answer;
    };
    std::optional<int> got = co_await await_answer<int>(start, limit);
    if (kept) kept(9);
    co_return got ? std::to_string(*got) : std::string("none");
  };
  EXPECT_EQ(run_here(ask(0)), "7");
  EXPECT_EQ(run_here(ask(1)), "none");
  EXPECT_EQ(run_here(ask(2)), "none");
  TaskRuntime rt(1, 1);
  std::promise<std::string> answered, held;
  auto a = answered.get_future(), h = held.get_future();
  rt.spawn_async([&]() -> Async<void> { answered.set_value(co_await ask(0)); }, [](std::exception_ptr) {});
  rt.spawn_async([&]() -> Async<void> { held.set_value(co_await ask(2)); }, [](std::exception_ptr) {});
  EXPECT_EQ(a.get(), "7");
  EXPECT_EQ(h.get(), "none");
}

TEST(Offload, RunsOnTheBlockingPoolOfTheRuntimeAndInlineOutsideOne) {
  auto where = []() -> Async<bool> {
    auto out = co_await offload([] { return TaskRuntime::on_blocking_thread(); });
    co_return *out.value;
  };
  EXPECT_FALSE(run_here(where()));
  TaskRuntime rt(1, 1);
  std::promise<bool> on_pool;
  auto f = on_pool.get_future();
  rt.spawn_async([&]() -> Async<void> { on_pool.set_value(co_await where()); }, [](std::exception_ptr) {});
  EXPECT_TRUE(f.get());
}

}  // namespace
}  // namespace lumidra::lib
