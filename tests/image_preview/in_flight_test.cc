// Previews waiting for the preview workers hold no thread: two hundred of them
// wait on a runtime of two task threads and four blocking threads while a
// workspace save still runs, and an urgent request still reaches the front of
// the preview queue past the whole backlog.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "config/scoped_env.h"
#include "image_preview/commands.h"
#include "json/value.h"
#include "lib/dispatcher.h"
#include "support/dispatch.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "workspace_store/commands.h"

namespace lumidra::image_preview {
namespace {
namespace fs = std::filesystem;

constexpr int kBacklog = 200;

// Preview work held back at a gate: no job ends until the test opens it.
struct GatedWork {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<fs::path> started;

  PreviewWork work() {
    PreviewWork w;
    w.job = [this](const fs::path&, const std::string&, const fs::path& source) -> Status {
      std::unique_lock l(mu);
      started.push_back(source);
      cv.notify_all();
      cv.wait(l, [&] { return open; });
      return ok_status();
    };
    w.serve = [](const fs::path&, const std::string& key, std::uint32_t size) -> Result<ImagePreview> {
      return ImagePreview{"/previews/" + key, size, size, key};
    };
    w.prune = [](const fs::path&) {};
    return w;
  }
  void wait_started(std::size_t n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return started.size() >= n; });
  }
  void release() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

std::string preview_args(const fs::path& source, bool urgent) {
  return json::to_compact(
      json::Value::object({{"path", source.string()}, {"size", 256}, {"priority", urgent}}));
}

template <class Pred>
bool wait_until(Pred done) {
  // A bound for a broken build only; passing never depends on it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(PreviewsInFlight, LeaveThePoolToFileCommandsAndUrgentOnesGoFirst) {
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()}, xdg{"XDG_DATA_HOME", std::nullopt};
  std::vector<fs::path> sources;
  for (int i = 0; i <= kBacklog; ++i) {
    sources.push_back(home / ("source-" + std::to_string(i) + ".png"));
    ASSERT_TRUE(test::write_file(sources.back(), "image " + std::to_string(i)));
    sources.back() = fs::canonical(sources.back());  // as the job sees it
  }
  GatedWork gate;
  PreviewService service(home / "previews", gate.work(), 1);
  lib::CommandTable table;
  register_commands(table, PreviewServices{nullptr, &service});
  workspace_store::register_commands(table, {});
  lib::TaskRuntime runtime(2, 4);
  lib::Dispatcher dispatcher(table, runtime);
  // Opened before the runtime stops, whatever the test found.
  struct Opener {
    GatedWork& gate;
    ~Opener() { gate.release(); }
  } opener{gate};

  std::vector<std::future<lib::CallOutcome>> backlog;
  for (int i = 0; i < kBacklog; ++i)
    backlog.push_back(test::dispatch_call(dispatcher, "get_image_preview", preview_args(sources[i], false)));
  ASSERT_TRUE(wait_until([&] { return service.pending_count() == kBacklog; })) << service.pending_count();
  gate.wait_started(1);

  // Every preview is waiting at the gate; the file commands still run.
  lib::CallOutcome loaded = test::dispatch_call(dispatcher, "get_workspace_data").get();
  ASSERT_TRUE(loaded.ok) << loaded.text;
  lib::CallOutcome saved = test::dispatch_call(dispatcher, "save_workspace_data", R"({"data":{}})").get();
  EXPECT_TRUE(saved.ok) << saved.text;
  EXPECT_TRUE(fs::exists(home / ".lumidra" / "workspace.json"));

  // An on-screen request overtakes the backlog still queued behind the
  // running job.
  auto urgent = test::dispatch_call(dispatcher, "get_image_preview", preview_args(sources[kBacklog], true));
  ASSERT_TRUE(wait_until([&] { return service.pending_count() == kBacklog + 1; }));
  std::size_t answered = 0;
  for (auto& b : backlog) answered += b.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  EXPECT_EQ(answered, 0u);

  gate.release();
  lib::CallOutcome first = urgent.get();
  EXPECT_TRUE(first.ok) << first.text;
  for (auto& b : backlog) {
    lib::CallOutcome o = b.get();
    EXPECT_TRUE(o.ok) << o.text;
  }
  ASSERT_EQ(gate.started.size(), static_cast<std::size_t>(kBacklog + 1));
  // The first job was already running when the urgent request came.
  EXPECT_NE(gate.started[0], sources[kBacklog]);
  EXPECT_EQ(gate.started[1], sources[kBacklog]);
}

}  // namespace
}  // namespace lumidra::image_preview
