#include "lib/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "support/temp_dir.h"

namespace lumidra::lib {
namespace {

class SingleInstanceTest : public ::testing::Test {
 protected:
  SingleInstanceTest() { ::chmod(dir.path().c_str(), 0700); }
  test::TempDir dir;
};

TEST_F(SingleInstanceTest, FirstIsPrimaryAndASecondLaunchIsHandedOver) {
  SingleInstance::Role role{};
  auto first = SingleInstance::acquire(dir.path(), "com.lumidra.desktop", role);
  ASSERT_TRUE(first.ok()) << first.message();
  ASSERT_EQ(role, SingleInstance::Role::primary);
  EXPECT_FALSE((*first)->accept_pending());

  // The knock waits for the primary's answer, so let the "main loop" answer it.
  std::atomic<bool> shown = false;
  std::thread loop([&] {
    for (int i = 0; i < 300 && !shown; ++i) {
      if ((*first)->accept_pending()) shown = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  SingleInstance::Role second_role{};
  auto second = SingleInstance::acquire(dir.path(), "com.lumidra.desktop", second_role);
  loop.join();
  ASSERT_TRUE(second.ok()) << second.message();
  EXPECT_EQ(second_role, SingleInstance::Role::handed_over);
  EXPECT_TRUE(shown);
}

TEST_F(SingleInstanceTest, AStaleSocketFromACrashedInstanceDoesNotBlock) {
  SingleInstance::Role role{};
  {
    auto first = SingleInstance::acquire(dir.path(), "app", role);
    ASSERT_TRUE(first.ok());
  }
  // A socket file nobody listens on (as after a crash).
  {
    auto again = SingleInstance::acquire(dir.path(), "app", role);
    ASSERT_TRUE(again.ok()) << again.message();
    EXPECT_EQ(role, SingleInstance::Role::primary);
  }
}

TEST_F(SingleInstanceTest, TwoSimultaneousStartsMakeExactlyOnePrimary) {
  std::atomic<int> primaries = 0;
  std::vector<std::unique_ptr<SingleInstance>> keep(4);
  std::vector<std::thread> starts;
  std::atomic<bool> stop = false;
  for (int i = 0; i < 4; ++i) {
    starts.emplace_back([&, i] {
      SingleInstance::Role role{};
      auto s = SingleInstance::acquire(dir.path(), "race", role);
      ASSERT_TRUE(s.ok()) << s.message();
      if (role == SingleInstance::Role::primary) {
        ++primaries;
        keep[i] = std::move(s).value();
        while (!stop) {
          keep[i]->accept_pending();
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  stop = true;
  for (auto& t : starts) t.join();
  EXPECT_EQ(primaries, 1);
}

TEST(InstanceDir, AFolderOthersMayEnterIsNotUsed) {
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  auto d = instance_dir(dir.path(), "lumidra-test-app");
  ASSERT_TRUE(d.ok());
  EXPECT_NE(*d, dir.path());
  ::chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(*instance_dir(dir.path(), "lumidra-test-app"), dir.path());
}

}  // namespace
}  // namespace lumidra::lib
