/*
 * Taking the lock yields a Guard that records the broken flag and the number of exceptions in
 * flight at that moment; its destructor compares against that record to decide whether to break
 * the lock before unlocking.
 */
#include "common/named_mutex.h"

#include <exception>
#include <utility>

namespace lumidra {

Result<NamedMutex::Guard> NamedMutex::lock() {
  Guard guard = lock_even_if_broken();
  if (guard.was_broken()) return make_error(message_);  // the guard unlocks here
  return guard;
}

NamedMutex::Guard NamedMutex::lock_even_if_broken() {
  mutex_.lock();
  return Guard(this, broken());
}

NamedMutex::Guard::Guard(NamedMutex* owner, bool was_broken)
    : owner_(owner), exceptions_at_entry_(std::uncaught_exceptions()), was_broken_(was_broken) {}

// Clearing the source's owner leaves a single guard that unlocks. The exception count is carried
// over, so it still refers to the moment of locking.
NamedMutex::Guard::Guard(Guard&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      exceptions_at_entry_(other.exceptions_at_entry_),
      failing_(other.failing_),
      was_broken_(other.was_broken_) {}

void NamedMutex::Guard::mark_broken() {
  if (owner_ != nullptr) owner_->broken_.store(true, std::memory_order_release);
}

NamedMutex::Guard::~Guard() {
  if (owner_ == nullptr) return;
  if (failing_ || std::uncaught_exceptions() > exceptions_at_entry_) mark_broken();
  owner_->mutex_.unlock();
}

}  // namespace lumidra
