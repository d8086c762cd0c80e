/*
 * Checks a mutex that becomes permanently broken once a holder fails, and then refuses further
 * ordinary locks with the message it was built with. A holder fails by leaving the failure flag
 * set, by marking the lock broken, or by letting an exception leave the guard's scope.
 * lock_even_if_broken still gives access and tells the caller about the state.
 */
#include "common/named_mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace lumidra {
namespace {

constexpr const char* kMessage = "本地写入锁不可用";

TEST(NamedMutex, AHolderThatSucceedsLeavesTheLockUsable) {
  NamedMutex lock(kMessage);
  for (int i = 0; i < 3; ++i) {
    auto guard = lock.lock();
    ASSERT_TRUE(guard.ok());
    EXPECT_FALSE(guard->was_broken());
    // The flag counts only at release, so raising it and lowering it again leaves the lock usable
    // for the next round.
    guard->set_failing(true);
    guard->set_failing(false);
  }
  EXPECT_FALSE(lock.broken());
}

// Each way a holder can fail inside the lock breaks it for good.
TEST(NamedMutex, AFailedHolderBreaksTheLockForGood) {
  struct Case {
    const char* name;
    // Each function takes and drops its guard before returning, so the checks below start with the
    // mutex free.
    void (*fail)(NamedMutex&);
  } cases[] = {
      {"failure flag set at release",
       [](NamedMutex& m) {
         auto guard = m.lock();
         ASSERT_TRUE(guard.ok());
         guard->set_failing(true);
       }},
      {"marked broken explicitly",
       [](NamedMutex& m) {
         auto guard = m.lock();
         ASSERT_TRUE(guard.ok());
         guard->mark_broken();
       }},
      {"exception unwinding through the guard",
       [](NamedMutex& m) {
         try {
           auto guard = m.lock();
           ASSERT_TRUE(guard.ok());
           throw std::runtime_error("fault");
         } catch (const std::runtime_error&) {
         }
       }},
      {"failure flag on a moved guard",
       [](NamedMutex& m) {
         auto guard = m.lock();
         ASSERT_TRUE(guard.ok());
         // The flag goes on the new owner, while the emptied guard is still destroyed afterwards
         // and must not unlock a second time.
         NamedMutex::Guard moved = std::move(guard).value();
         moved.set_failing(true);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NamedMutex lock("配置写入锁不可用");
    c.fail(lock);
    EXPECT_TRUE(lock.broken());
    // Asked twice, because a refusal must not clear the broken state.
    for (int i = 0; i < 2; ++i) {
      auto again = lock.lock();
      ASSERT_FALSE(again.ok());
      EXPECT_EQ(again.message(), "配置写入锁不可用");
    }
    // Readers that may go on still get the lock, and learn it is broken.
    NamedMutex::Guard reader = lock.lock_even_if_broken();
    EXPECT_TRUE(reader.was_broken());
  }
}

TEST(NamedMutex, ARefusedLockIsNotLeftHeld) {
  NamedMutex lock("项目写入锁不可用。");
  { lock.lock_even_if_broken().mark_broken(); }
  EXPECT_FALSE(lock.lock().ok());
  // If the refused call had kept the mutex, this would deadlock.
  std::thread other([&] { EXPECT_EQ(lock.lock().message(), "项目写入锁不可用。"); });
  other.join();
}

TEST(NamedMutex, AnExceptionCaughtInsideTheHolderDoesNotBreakIt) {
  NamedMutex lock(kMessage);
  {
    auto guard = lock.lock();
    ASSERT_TRUE(guard.ok());
    // The exception is caught while the guard is alive, so none is in flight when the guard is
    // destroyed.
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_FALSE(lock.broken());
}

TEST(NamedMutex, AGuardTakenWhileUnwindingBreaksOnlyOnItsOwnFailure) {
  NamedMutex lock(kMessage);
  // The destructor runs during unwinding, so an exception is already in flight when the guard is
  // taken and still is when it is released. The guard must therefore react to a new exception, not
  // to the mere presence of one.
  struct TakesLockInDestructor {
    NamedMutex& m;
    ~TakesLockInDestructor() {
      auto guard = m.lock();
      EXPECT_TRUE(guard.ok());
    }
  };
  try {
    TakesLockInDestructor t{lock};
    throw std::runtime_error("fault outside the lock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(lock.broken());
}

TEST(NamedMutex, SerialisesHolders) {
  NamedMutex lock(kMessage);
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto guard = lock.lock();
        ASSERT_TRUE(guard.ok());
        // The read and the write are separate on a plain int, so overlapping holders would lose
        // updates. Four threads of 2000 rounds give 8000 only if they exclude each other.
        int seen = counter;
        counter = seen + 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000);
}

}  // namespace
}  // namespace lumidra
