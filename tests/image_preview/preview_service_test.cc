/*
 * A preview service runs against a fake job that blocks until the test releases its key, so each
 * test decides what is running and what is queued when it asserts. Replies arrive on other threads
 * and are collected by request number, and the test waits for a count of them instead of sleeping.
 * The tests cover sharing one job between requests, queue order, the two bounds, failures and
 * shutdown. The fake and the answers are declared before the service, because its callbacks point
 * into both until it is destroyed.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "image_preview/preview_service.h"

namespace lumidra::image_preview {
namespace {
namespace fs = std::filesystem;

// A job function the test releases key by key, recording the order of jobs.
struct FakeWork {
  // Guards the fields that change while jobs run. The failures and throws are filled in before the
  // service exists, so no job can read them half set.
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> released;
  std::vector<std::string> started;
  std::map<std::string, std::string> failures;  // key -> message
  std::set<std::string> throws;
  bool release_all = false;

  PreviewWork work() {
    PreviewWork w;
    w.job = [this](const fs::path&, const std::string& key, const fs::path&) -> Status {
      std::unique_lock l(mu);
      // The key is recorded before the job blocks, so wait_started can tell that it is running.
      // Waiting gives up the mutex, which lets other jobs and the test get in.
      started.push_back(key);
      // Jobs and the test wait on the same condition variable for different things, so waking a
      // single waiter could pick the wrong one.
      cv.notify_all();
      cv.wait(l, [&] { return release_all || released.count(key) > 0; });
      if (throws.count(key)) throw std::runtime_error("worker died");
      if (auto f = failures.find(key); f != failures.end()) return make_error(f->second);
      return ok_status();
    };
    w.serve = [](const fs::path&, const std::string& key, std::uint32_t size) -> Result<ImagePreview> {
      // The size comes back as the width, which lets a test tell which request an answer belongs
      // to.
      return ImagePreview{key + "-" + std::to_string(size), size, size / 2, key};
    };
    w.prune = [](const fs::path&) {};
    return w;
  }
  void release(const std::string& key) {
    std::lock_guard l(mu);
    released.insert(key);
    cv.notify_all();
  }
  void wait_started(std::size_t n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return started.size() >= n; });
  }
};

// The answers of one test, by request.
struct Answers {
  std::mutex mu;
  std::condition_variable cv;
  std::map<int, Result<ImagePreview>> got;
  PreviewReply reply(int id) {
    return [this, id](Result<ImagePreview> r) {
      std::lock_guard l(mu);
      // Stores the first answer for a request number; a second one would be dropped, so wait
      // counts distinct requests.
      got.emplace(id, std::move(r));
      cv.notify_all();
    };
  }
  void wait(std::size_t n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return got.size() >= n; });
  }
};

TEST(PreviewService, OneJobPerKeyAnswersEverySizeAsked) {
  FakeWork fake;
  Answers answers;
  {
    PreviewService service("/cache", fake.work(), 1);
    ASSERT_TRUE(service.request("/a", "ka", 256, true, answers.reply(1)).ok());
    // The job must be running before the next request, so that the second size joins a job in
    // progress and not a queued one.
    fake.wait_started(1);
    ASSERT_TRUE(service.request("/a", "ka", 1024, true, answers.reply(2)).ok());
    fake.release("ka");
    answers.wait(2);
    EXPECT_EQ(fake.started.size(), 1u);
    EXPECT_EQ(answers.got.at(1)->width, 256u);
    EXPECT_EQ(answers.got.at(2)->width, 1024u);
    EXPECT_EQ(answers.got.at(2)->fingerprint, "ka");
    // Checked right after the last answer, so the key has to leave the pending set before its
    // waiters are answered.
    EXPECT_EQ(service.pending_count(), 0u);
  }
}

TEST(PreviewService, UrgentRequestsGoToTheFrontAndRunningJobsStay) {
  FakeWork fake;
  Answers answers;
  PreviewService service("/cache", fake.work(), 1);
  ASSERT_TRUE(service.request("/r", "running", 256, true, answers.reply(0)).ok());
  fake.wait_started(1);
  ASSERT_TRUE(service.request("/b1", "b1", 256, false, answers.reply(1)).ok());
  ASSERT_TRUE(service.request("/b2", "b2", 256, false, answers.reply(2)).ok());
  ASSERT_TRUE(service.request("/u", "u", 256, true, answers.reply(3)).ok());
  EXPECT_EQ(service.queued_keys(), (std::vector<std::string>{"u", "b1", "b2"}));
  // A key already queued is moved to the front and not added again. A running key, as in the
  // request after it, does not return to the queue.
  ASSERT_TRUE(service.request("/b2", "b2", 512, true, answers.reply(4)).ok());
  EXPECT_EQ(service.queued_keys(), (std::vector<std::string>{"b2", "u", "b1"}));
  ASSERT_TRUE(service.request("/r", "running", 512, true, answers.reply(5)).ok());
  EXPECT_EQ(service.queued_keys(), (std::vector<std::string>{"b2", "u", "b1"}));
  {
    std::lock_guard l(fake.mu);
    fake.release_all = true;
    fake.cv.notify_all();
  }
  // Six requests, numbered 0 to 5, are answered by four jobs.
  answers.wait(6);
  EXPECT_EQ(fake.started, (std::vector<std::string>{"running", "b2", "u", "b1"}));
}

TEST(PreviewService, BoundsRefuseAtOnceAndLeaveTheQueueAsItWas) {
  FakeWork fake;
  Answers answers;
  PreviewService service("/cache", fake.work(), 1);
  for (int i = 0; i < 256; ++i)
    ASSERT_TRUE(service.request("/s", "k" + std::to_string(i), 256, false, answers.reply(i)).ok());
  // One job has to leave the queue before the snapshot, or the later comparisons could race with
  // the worker. The running job still counts towards the 256.
  fake.wait_started(1);
  auto before = service.queued_keys();
  EXPECT_EQ(service.request("/s", "k256", 256, true, answers.reply(1000)).message(), "预览队列已满，请稍后重试。");
  EXPECT_EQ(service.queued_keys(), before);
  // Still accepted as a waiter of a pending key, up to 256 waiters.
  for (int i = 1; i < 256; ++i) ASSERT_TRUE(service.request("/s", "k5", 256, false, answers.reply(2000 + i)).ok());
  // The first request for k5 plus 255 more make 256 waiters. This one is refused, and although it
  // is urgent it must not move k5 forward.
  EXPECT_EQ(service.request("/s", "k5", 256, true, answers.reply(3000)).message(), "预览请求过多，请稍后重试。");
  EXPECT_EQ(service.queued_keys(), before);
  {
    std::lock_guard l(fake.mu);
    fake.release_all = true;
    fake.cv.notify_all();
  }
  answers.wait(256 + 255);
  // A refused request reports through its return value alone; its reply is not called.
  EXPECT_EQ(answers.got.count(1000), 0u);
  EXPECT_EQ(answers.got.count(3000), 0u);
}

TEST(PreviewService, FailuresReachEveryWaiterAndADyingJobStillAnswers) {
  FakeWork fake;
  fake.failures["bad"] = "原图已更新，请重试预览。";
  fake.throws.insert("dies");
  Answers answers;
  PreviewService service("/cache", fake.work(), 2);
  ASSERT_TRUE(service.request("/x", "bad", 256, true, answers.reply(1)).ok());
  ASSERT_TRUE(service.request("/x", "bad", 512, true, answers.reply(2)).ok());
  ASSERT_TRUE(service.request("/y", "dies", 256, true, answers.reply(3)).ok());
  fake.release("bad");
  fake.release("dies");
  answers.wait(3);
  EXPECT_EQ(answers.got.at(1).message(), "原图已更新，请重试预览。");
  EXPECT_EQ(answers.got.at(2).message(), "原图已更新，请重试预览。");
  EXPECT_EQ(answers.got.at(3).message(), "预览任务中断。");
  // The failed key is gone: a new request starts a new job.
  ASSERT_TRUE(service.request("/x", "bad", 256, true, answers.reply(4)).ok());
  // The key stays released from before, so the second job passes the gate at once. Requests 1 and
  // 2 shared the first job, hence two starts in all.
  answers.wait(4);
  EXPECT_EQ(std::count(fake.started.begin(), fake.started.end(), "bad"), 2);
}

// A stopped service answers every waiter: a queued job either still runs
// (a worker took it first) or is answered as interrupted.
TEST(PreviewService, StoppingAnswersEveryWaiter) {
  FakeWork fake;
  Answers answers;
  {
    PreviewService service("/cache", fake.work(), 1);
    ASSERT_TRUE(service.request("/a", "a", 256, true, answers.reply(1)).ok());
    fake.wait_started(1);
    for (int i = 2; i <= 6; ++i)
      ASSERT_TRUE(service.request("/q", "q" + std::to_string(i), 256, false, answers.reply(i)).ok());
    // Declared after the service, so it is unlocked before the service is destroyed. Otherwise the
    // job at the gate could not take the mutex back and finish.
    std::lock_guard l(fake.mu);
    fake.release_all = true;
    fake.cv.notify_all();
  }
  answers.wait(6);
  EXPECT_TRUE(answers.got.at(1).ok());
  for (int i = 2; i <= 6; ++i) {
    const auto& r = answers.got.at(i);
    EXPECT_TRUE(r.ok() || r.message() == "预览任务中断。") << r.message();
  }
}

}  // namespace
}  // namespace lumidra::image_preview
