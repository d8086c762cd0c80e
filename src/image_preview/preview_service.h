#pragma once
// Small lossless WebP previews of local images (256, 512, 1024 px), made by
// two worker threads into <data>/assets/previews/v1 and served from there.
//
// Usage
// -----
//   auto& service = image_preview::PreviewService::shared();   // starts the workers once
//   Status queued = service.request(canonical_source, key, 512, /*urgent=*/true,
//       [](Result<image_preview::ImagePreview> r) { ... });    // called once, on a worker
//   // !queued: refused at once ("预览队列已满，请稍后重试。" ...); the callback is not called.
//
// Requests for one key share one job, which writes all three sizes. Waiters
// hold their callback, not a thread. Urgent requests go to (or move to) the
// front of the queue; a running job is never reordered.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/result.h"

namespace lumidra::image_preview {

struct ImagePreview {
  std::string path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string fingerprint;
};

inline constexpr std::size_t kMaxPendingPreviews = 256;
inline constexpr std::size_t kMaxPreviewWaiters = 256;

using PreviewReply = std::function<void(Result<ImagePreview>)>;

// What a worker does; the production work is the preview cache's, tests
// inject their own.
struct PreviewWork {
  std::function<Status(const std::filesystem::path& cache_dir, const std::string& key,
                       const std::filesystem::path& source)>
      job;
  std::function<Result<ImagePreview>(const std::filesystem::path& cache_dir, const std::string& key,
                                     std::uint32_t size)>
      serve;
  std::function<void(const std::filesystem::path& cache_dir)> prune;
};

PreviewWork cache_preview_work();

class PreviewService {
 public:
  // Starts `workers` threads named "image-preview-{i}".
  PreviewService(std::filesystem::path cache_dir, PreviewWork work, std::size_t workers = 2);
  // Test instances stop their workers after the running jobs; queued jobs are
  // answered "预览任务中断。". The shared service is never destroyed.
  ~PreviewService();
  PreviewService(const PreviewService&) = delete;
  PreviewService& operator=(const PreviewService&) = delete;

  // The process's service, created with its two workers on first use.
  static PreviewService& shared();

  Status request(const std::filesystem::path& source, const std::string& key, std::uint32_t size, bool urgent,
                 PreviewReply reply);

  // For tests: keys in queue order, and how many keys are pending.
  std::vector<std::string> queued_keys() const;
  std::size_t pending_count() const;

 private:
  struct Waiter {
    std::uint32_t size;
    PreviewReply reply;
  };
  struct Pending {
    std::filesystem::path source;
    std::vector<Waiter> waiters;
  };

  void worker_main();
  void finish(const std::string& key, const Status& outcome);

  std::filesystem::path cache_dir_;
  PreviewWork work_;
  mutable std::mutex mu_;
  std::condition_variable work_ready_;
  std::deque<std::string> jobs_;
  std::unordered_map<std::string, Pending> pending_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace lumidra::image_preview
