#pragma once
// A process-wide lock that breaks for good once a holder failed inside it, so
// that later writers never build on a half-done change. Each store owns one,
// as a function-local static with its fixed message:
//
//   NamedMutex& local_write_lock() {
//     static NamedMutex lock("本地写入锁不可用");
//     return lock;
//   }
//
//   LUMIDRA_TRY(auto guard, local_write_lock().lock());
//   guard.set_failing(true);       // from here on, leaving early = failure
//   ... steps that must not be left half done ...
//   guard.set_failing(false);
//
// A guard breaks the lock when it is released while its failure flag is set,
// or while an exception unwinds through it. A broken lock stays broken until
// the process ends. Expected errors (a refused input, a full disk reported as
// a message) should leave the flag clear: they are not faults of the holder.

#include <atomic>
#include <mutex>
#include <string>

#include "common/result.h"

namespace lumidra {

class NamedMutex {
 public:
  class Guard;

  explicit NamedMutex(std::string unavailable_message) : message_(std::move(unavailable_message)) {}
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Waits for the lock. A broken lock gives the fixed message (and is not held).
  Result<Guard> lock();
  // Waits for the lock even when broken, for readers that may go on anyway
  // (loads under the configuration lock); `was_broken()` tells them.
  Guard lock_even_if_broken();

  bool broken() const { return broken_.load(std::memory_order_acquire); }
  const std::string& unavailable_message() const { return message_; }

 private:
  friend class Guard;
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
  std::string message_;
};

class [[nodiscard]] NamedMutex::Guard {
 public:
  Guard(Guard&& other) noexcept;
  Guard& operator=(Guard&&) = delete;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard();

  // While set, releasing the guard breaks the lock.
  void set_failing(bool failing) { failing_ = failing; }
  bool failing() const { return failing_; }
  // Breaks the lock now; the guard still releases it normally.
  void mark_broken();
  // Whether the lock was already broken when this guard took it.
  bool was_broken() const { return was_broken_; }

 private:
  friend class NamedMutex;
  Guard(NamedMutex* owner, bool was_broken);

  NamedMutex* owner_;
  int exceptions_at_entry_;
  bool failing_ = false;
  bool was_broken_;
};

}  // namespace lumidra
