/*
 * Merges preview requests by key and has worker threads answer them. request() either joins the
 * pending entry of its key or creates one and queues the key; a worker takes the key, runs the job
 * and calls finish(), which removes the entry and answers its waiters. mu_ guards jobs_, pending_
 * and stopping_, while jobs, file work and callbacks run without it. A queued key has a pending
 * entry, and that entry stays while the job runs, so late requests can still join.
 */
#include "image_preview/preview_service.h"

#include <pthread.h>

#include <algorithm>

#include "image_preview/preview_cache.h"

namespace lumidra::image_preview {
namespace fs = std::filesystem;

namespace {

constexpr const char* kInterrupted = "预览任务中断。";
constexpr std::uint32_t kPrunePeriod = 16;

// An exception from one callback must not keep the other waiters from their answers, nor leave the
// worker's thread function, which would terminate the process.
void deliver(const PreviewReply& reply, Result<ImagePreview> r) {
  try {
    reply(std::move(r));
  } catch (...) {
    // A waiter that is gone is skipped.
  }
}

}  // namespace

PreviewWork cache_preview_work() {
  return PreviewWork{ensure_preview_files, serve_cached_preview, prune_preview_cache};
}

PreviewService::PreviewService(fs::path cache_dir, PreviewWork work, std::size_t workers)
    : cache_dir_(std::move(cache_dir)), work_(std::move(work)) {
  for (std::size_t i = 0; i < workers; ++i) {
    threads_.emplace_back([this] { worker_main(); });
    // Linux allows 15 characters in a thread name, and "image-preview-0" uses all of them.
    const std::string name = "image-preview-" + std::to_string(i);
    ::pthread_setname_np(threads_.back().native_handle(), name.c_str());
  }
}

PreviewService::~PreviewService() {
  std::unordered_map<std::string, Pending> left;
  {
    std::lock_guard l(mu_);
    // Set under the lock, so a worker between testing its condition and going to sleep cannot miss
    // the wake-up.
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (auto& t : threads_) t.join();
  {
    std::lock_guard l(mu_);
    // After the joins, running jobs have answered their own waiters, so what remains here was
    // queued and never started. It is moved out so that the callbacks run without the lock.
    left.swap(pending_);
    jobs_.clear();
  }
  for (auto& [key, p] : left)
    for (auto& w : p.waiters) deliver(w.reply, make_error(kInterrupted));
}

PreviewService& PreviewService::shared() {
  // Never destroyed: the workers run until the process exits.
  static PreviewService* service = new PreviewService(preview_cache_dir(), cache_preview_work(), 2);
  return *service;
}

// The source of the first request for a key is the one used; later ones add only a size and a
// callback. Joining a known key works even when the limit on pending keys is reached, and that
// limit counts running jobs too.
Status PreviewService::request(const fs::path& source, const std::string& key, std::uint32_t size, bool urgent,
                               PreviewReply reply) {
  {
    std::lock_guard l(mu_);
    auto it = pending_.find(key);
    if (it != pending_.end()) {
      if (it->second.waiters.size() >= kMaxPreviewWaiters) return make_error("预览请求过多，请稍后重试。");
      it->second.waiters.push_back({size, std::move(reply)});
      if (urgent) {
        // A key that is pending but not in the queue is already with a worker, so there is nothing
        // to move.
        auto q = std::find(jobs_.begin(), jobs_.end(), key);
        if (q != jobs_.end()) {
          jobs_.erase(q);
          jobs_.push_front(key);
        }
      }
    } else {
      if (pending_.size() >= kMaxPendingPreviews) return make_error("预览队列已满，请稍后重试。");
      Pending p;
      p.source = source;
      p.waiters.push_back({size, std::move(reply)});
      pending_.emplace(key, std::move(p));
      if (urgent)
        jobs_.push_front(key);
      else
        jobs_.push_back(key);
    }
  }
  // Also sent when a request only joined an entry; a worker woken with an empty queue goes back to
  // waiting.
  work_ready_.notify_one();
  return ok_status();
}

// Removing the entry under the lock is the cut-off: a request that came before is answered in the
// loop below, a later one starts a new job.
void PreviewService::finish(const std::string& key, const Status& outcome) {
  Pending done;
  {
    std::lock_guard l(mu_);
    auto it = pending_.find(key);
    if (it == pending_.end()) return;
    done = std::move(it->second);
    pending_.erase(it);
  }
  for (auto& w : done.waiters) {
    if (!outcome.ok()) {
      deliver(w.reply, outcome.error());
    } else {
      // Starts as an error so that a waiter gets an answer even if serve throws.
      Result<ImagePreview> served = make_error("预览暂不可用。");
      try {
        served = work_.serve(cache_dir_, key, w.size);
      } catch (...) {
      }
      deliver(w.reply, std::move(served));
    }
  }
}

void PreviewService::worker_main() {
  std::uint32_t jobs_done = 0;
  for (;;) {
    std::string key;
    fs::path source;
    {
      std::unique_lock l(mu_);
      work_ready_.wait(l, [&] { return stopping_ || !jobs_.empty(); });
      // Tested before the queue is used, so shutdown does not work off queued jobs; the destructor
      // answers them.
      if (stopping_) return;
      key = jobs_.front();
      jobs_.pop_front();
      // Copied, because the entry may be touched by others once the lock is released.
      source = pending_.at(key).source;
    }
    // A job that throws still answers its waiters.
    Status outcome = make_error(kInterrupted);
    try {
      outcome = work_.job(cache_dir_, key, source);
    } catch (...) {
      outcome = make_error(kInterrupted);
    }
    finish(key, outcome);
    const std::uint32_t before = jobs_done++;
    // Prunes after this worker's 1st, 16th, 32nd job and so on; each worker counts its own. It
    // runs after finish(), so no waiter of this job is held up by it.
    if (before == 0 || jobs_done % kPrunePeriod == 0) {
      try {
        if (work_.prune) work_.prune(cache_dir_);
      } catch (...) {
      }
    }
  }
}

// A snapshot that leaves out running jobs, whereas pending_count() includes them.
std::vector<std::string> PreviewService::queued_keys() const {
  std::lock_guard l(mu_);
  return {jobs_.begin(), jobs_.end()};
}

std::size_t PreviewService::pending_count() const {
  std::lock_guard l(mu_);
  return pending_.size();
}

}  // namespace lumidra::image_preview
