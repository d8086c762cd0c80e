// Task commands in flight hold no thread: task reads and result downloads
// waiting on a slow gateway, all at once, on a runtime of two task threads
// and four blocking threads, while a local command still answers.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "lib/dispatcher.h"
#include "support/dispatch.h"
#include "support/files.h"
#include "task_fixture.h"

namespace lumidra::tasks {
namespace {

using test::FakeReply;

// 24 reads and 16 downloads make 40 calls in flight, against a runtime of 2 + 4 threads. If a
// waiting call held a thread, they could not all reach the gateway together.
constexpr int kReads = 24;
constexpr int kDownloads = 16;  // 8 images, 8 videos
constexpr const char* kTaskId = "9b2e6f4a-3c1d-4e5f-8a7b-6c5d4e3f2a1b";

class InFlightTest : public TaskFixture {};

TEST_F(InFlightTest, SlowGatewayCallsLeaveTheThreadsFree) {
  test::FakeGateway slow_fake(std::size_t{kReads + kDownloads + 8});
  services.gateway.net = slow_fake.environment();
  // All 40 requests must arrive, and the local command must answer, before the first reply is due
  // after three seconds.
  const auto delay = std::chrono::seconds(3);
  FakeReply task = FakeReply::json(200, R"({"id":"t","status":"running","model":"m"})");
  task.delay = delay;
  FakeReply image = FakeReply::text(200, std::string("\x89PNG\r\n\x1a\n", 8) + "pixels", "image/png");
  image.delay = delay;
  FakeReply video = FakeReply::text(200, std::string("\0\0\0\x18", 4) + "ftypisom", "video/mp4");
  video.total_length = 4 << 20;
  video.delay = delay;
  slow_fake.script("GET /v1/tasks/t", {task});
  // Each index is fetched as an image and as a video, so the 16 downloads write 16 different
  // files.
  for (int i = 0; i < kDownloads / 2; ++i) {
    slow_fake.script("GET /v1/tasks/" + std::string(kTaskId) + "/items/" + std::to_string(i) + "/image", {image});
    slow_fake.script("GET /v1/tasks/" + std::string(kTaskId) + "/items/" + std::to_string(i) + "/video", {video});
  }

  register_commands(table, services);
  // Uses a worker command that also needs a blocking thread, so it would be held up if the waiting
  // calls occupied either pool.
  table.add({"local_read", lib::Mode::worker}, [](lib::CallContext& ctx) -> Result<std::string> {
    return ctx.blocking([] { return Result<std::string>(std::string("here")); });
  });
  lib::TaskRuntime runtime(2, 4);
  lib::Dispatcher dispatcher(table, runtime);
  auto call = [&](const char* name, std::string args) { return test::dispatch_call(dispatcher, name, std::move(args)); };

  std::vector<std::future<lib::CallOutcome>> calls;
  for (int i = 0; i < kReads; ++i) calls.push_back(call("get_task", R"({"taskId":"t"})"));
  for (int i = 0; i < kDownloads / 2; ++i) {
    const std::string args = R"({"url":"","taskId":")" + std::string(kTaskId) + R"(","index":)" + std::to_string(i) + "}";
    calls.push_back(call("download_task_image", args));
    calls.push_back(call("download_task_video", args));
  }
  const std::size_t all = kReads + kDownloads;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits until every request has reached the gateway; the 30 second bound turns a stall into a
  // failed assertion instead of a hang.
  while (slow_fake.request_count() < all && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(slow_fake.request_count(), all);
  EXPECT_EQ(call("local_read", "{}").get().text, "\"here\"");
  std::size_t answered_before = 0;
  // A zero wait only polls each future. None may be ready yet, which shows that the local answer
  // came while all 40 calls were still waiting.
  for (auto& c : calls) answered_before += c.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  EXPECT_EQ(answered_before, 0u);
  for (auto& c : calls) {
    lib::CallOutcome o = c.get();
    EXPECT_TRUE(o.ok) << o.text;
  }
  // Eight images and eight videos, with no part file left beside them.
  EXPECT_EQ(test::snapshot_dir(home / "out").size(), static_cast<std::size_t>(kDownloads));
}

}  // namespace
}  // namespace lumidra::tasks
