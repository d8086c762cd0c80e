// A second launch of the real app under Xvfb: it hands over to the running
// instance and ends with code 0 without touching any folder of its own, and
// the first window is shown and takes the keyboard focus. The first then
// closes cleanly through the close button's message.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "lib/manifest.h"
#include "platform/app_process.h"
#include "support/temp_dir.h"

namespace lumidra::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<fs::path> tree(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    out.push_back(it->path());
  }
  return out;
}

TEST(SecondLaunch, HandsOverShowsAndFocusesTheFirstWindow) {
  XProbe x;
  ASSERT_TRUE(x.ok()) << "needs a display (xvfb-run)";
  TempDir dir;
  const fs::path runtime = dir / "run";
  const std::string role(lib::manifest::kWindowLabel);

  ChildProcess first(LUMIDRA_APP, environment_with(private_home_env(dir / "home", runtime)));
  ASSERT_TRUE(first.started());
  unsigned long window = 0;
  ASSERT_TRUE(wait_until([&] { return (window = x.find_window(first.pid(), role)) != 0; }, 30s))
      << "the first launch never made its window";
  const fs::path record = dir / "home/.lumidra/desktop-launch.json";
  ASSERT_TRUE(wait_until([&] { return fs::exists(record); }, 30s)) << "no launch record";

  // The keyboard focus is elsewhere, so only the hand-over can bring it back.
  unsigned long decoy = x.focus_decoy();
  ASSERT_EQ(x.focus(), decoy);

  // The same runtime folder (where the instance lives), a home of its own: a
  // launch that touched anything there would leave it behind.
  auto second_env = private_home_env(dir / "second-home", runtime);
  auto started = std::chrono::steady_clock::now();
  ChildProcess second(LUMIDRA_APP, environment_with(second_env));
  ASSERT_TRUE(second.started());
  auto code = second.wait_exit(20s);
  ASSERT_TRUE(code.has_value()) << "the second launch did not end";
  EXPECT_EQ(*code, 0);
  std::printf("second launch ended after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count()));
  EXPECT_TRUE(tree(dir / "second-home").empty());

  EXPECT_TRUE(wait_until([&] { return x.within(x.focus(), window); }, 20s)) << "the first window never took the focus";
  EXPECT_TRUE(x.viewable(window));
  EXPECT_FALSE(first.wait_exit(0ms).has_value()) << "the first instance ended";

  // Closing: the page may keep the window once (unsaved work); a second
  // request always closes it.
  x.request_close(window);
  auto exit = first.wait_exit(5s);
  if (!exit) {
    x.request_close(window);
    exit = first.wait_exit(30s);
  }
  ASSERT_TRUE(exit.has_value()) << "the first instance did not close";
  EXPECT_EQ(*exit, 0);

  // With the first gone, a new launch is the primary again.
  ChildProcess third(LUMIDRA_APP, environment_with(private_home_env(dir / "home", runtime)));
  ASSERT_TRUE(wait_until([&] { return x.find_window(third.pid(), role) != 0; }, 30s));
  EXPECT_FALSE(third.wait_exit(0ms).has_value());
}

}  // namespace
}  // namespace lumidra::test
