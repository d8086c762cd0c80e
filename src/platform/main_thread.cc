/*
 * Hands closures from any thread to the GLib main loop. post queues under the mutex and schedules
 * one idle source; drain takes the whole queue in one swap and runs the batch unlocked, so a
 * closure may post again.
 */
#include "platform/main_thread.h"

#include <glib.h>

namespace lumidra::platform {

MainThreadQueue::~MainThreadQueue() { close(); }

void MainThreadQueue::post(std::function<void()> fn) {
  std::lock_guard l(mu_);
  if (closed_) return;
  q_.push_back(std::move(fn));
  if (!scheduled_) {
    scheduled_ = true;
    // One idle source drains the whole queue, so the order is the posting order.
    source_ = g_idle_add_full(G_PRIORITY_DEFAULT, reinterpret_cast<GSourceFunc>(&MainThreadQueue::drain), this, nullptr);
  }
}

void MainThreadQueue::close() {
  // Declared before the lock, so it is destroyed after the unlock: destructors of dropped closures
  // run without mu_ held.
  std::deque<std::function<void()>> dropped;
  std::lock_guard l(mu_);
  closed_ = true;
  if (scheduled_ && source_ != 0) g_source_remove(source_);
  scheduled_ = false;
  source_ = 0;
  dropped.swap(q_);
}

int MainThreadQueue::drain(void* p) {
  auto* self = static_cast<MainThreadQueue*>(p);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard l(self->mu_);
    batch.swap(self->q_);
    self->scheduled_ = false;
    self->source_ = 0;
  }
  for (auto& fn : batch) fn();
  return G_SOURCE_REMOVE;
}

}  // namespace lumidra::platform
