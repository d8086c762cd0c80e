/*
 * Checks that one program instance per name becomes primary, that a later launch is handed over to
 * it, and that the socket lives in a folder closed to other users. acquire reports through its
 * role argument which side the caller is on. A handed-over launch waits until the primary calls
 * accept_pending, so these tests answer from another thread while a second acquire runs.
 */
#include "lib/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "config/scoped_env.h"
#include "support/temp_dir.h"

namespace lumidra::lib {
namespace {

class SingleInstanceTest : public ::testing::Test {
 protected:
  // The InstanceDir tests below show that a folder with mode 0755 is passed over, so the temporary
  // folder is closed to others first.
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
    // At most 300 rounds of 10 ms, about three seconds, so a knock that never comes fails the test
    // instead of hanging it.
    for (int i = 0; i < 300 && !shown; ++i) {
      if ((*first)->accept_pending()) shown = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  SingleInstance::Role second_role{};
  auto second = SingleInstance::acquire(dir.path(), "com.lumidra.desktop", second_role);
  // Joined before the next ASSERT: returning early with a joinable std::thread would end the whole
  // process.
  loop.join();
  ASSERT_TRUE(second.ok()) << second.message();
  EXPECT_EQ(second_role, SingleInstance::Role::handed_over);
  EXPECT_TRUE(shown);
}

TEST_F(SingleInstanceTest, AStaleSocketFromACrashedInstanceDoesNotBlock) {
  SingleInstance::Role role{};
  {
    // The inner scope destroys this instance, so the name has no live holder when it is acquired
    // again.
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
  // Sized before the threads start, so each writes its own slot and no lock is needed.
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
        // The winner stays alive and keeps answering. If it left early, the other starts could
        // wait for an answer or become primary after it, and the count would exceed one.
        while (!stop) {
          keep[i]->accept_pending();
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Must come before the joins, since the primary's thread loops until it is set.
  stop = true;
  for (auto& t : starts) t.join();
  EXPECT_EQ(primaries, 1);
}

TEST(InstanceDir, AFolderOthersMayEnterIsNotUsed) {
  test::TempDir dir, cache;
  ::chmod(dir.path().c_str(), 0755);
  auto d = instance_dir(dir.path(), "lumidra-test-app", cache.path());
  ASSERT_TRUE(d.ok()) << d.message();
  EXPECT_EQ(*d, cache / "lumidra-test-app-instance");
  ::chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(*instance_dir(dir.path(), "lumidra-test-app"), dir.path());
}

// Without a runtime folder the socket lives in the user's own cache folder,
// never under a shared name in /tmp that another user could create first.
TEST(InstanceDir, WithoutARuntimeFolderAPrivateFolderInTheUsersCacheIsUsed) {
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path().string());
  // With this variable unset the cache folder falls back to .cache under HOME, which points into
  // the temporary folder.
  test::ScopedEnv cache_env("XDG_CACHE_HOME", std::nullopt);
  auto d = instance_dir({}, "lumidra-test-app");
  ASSERT_TRUE(d.ok()) << d.message();
  EXPECT_EQ(*d, home / ".cache" / "lumidra-test-app-instance");
  struct stat st {};
  // lstat does not follow links, so a link in place of the folder would fail the directory check.
  ASSERT_EQ(::lstat(d->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(d->string().rfind("/tmp/lumidra-test-app-", 0), std::string::npos);

  // A folder there that others may enter, or a link in its place, is refused, not used.
  test::TempDir cache;
  // The umask can take bits away from mkdir's mode, so the chmod that follows makes sure it is
  // really 0755.
  ASSERT_EQ(::mkdir((cache / "open-instance").c_str(), 0755), 0);
  ::chmod((cache / "open-instance").c_str(), 0755);
  EXPECT_FALSE(instance_dir({}, "open", cache.path()).ok());
  std::filesystem::create_directory_symlink(home.path(), cache / "linked-instance");
  EXPECT_FALSE(instance_dir({}, "linked", cache.path()).ok());

  // A start without a runtime folder binds its socket there.
  SingleInstance::Role role{};
  // HOME still points at the temporary folder, so the socket is expected in the same folder d that
  // instance_dir returned above.
  auto primary = SingleInstance::acquire({}, "lumidra-test-app", role);
  ASSERT_TRUE(primary.ok()) << primary.message();
  EXPECT_EQ(role, SingleInstance::Role::primary);
  EXPECT_TRUE(std::filesystem::exists(*d / "lumidra-test-app.sock"));
}

}  // namespace
}  // namespace lumidra::lib
