#pragma once
// Task submissions and video quotes: the idempotency-key check, the reference
// rule, the request bodies, and one POST each.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/app_config.h"
#include "lib/async.h"
#include "tasks/records.h"
#include "tasks/services.h"

namespace lumidra::tasks {

inline constexpr std::string_view kIdempotencyKeyMessage = "Idempotency-Key 必须是随机 UUID v4。";
inline constexpr std::size_t kMaxReferencePaths = 12;

// A UUID in one of its four text forms with version digit 4, not trimmed;
// the key is sent exactly as received.
Status check_idempotency_key(std::string_view key);

// Off: no paths at all. On: at most 12 entries, blanks counted.
Result<std::vector<std::string>> limit_reference_paths(bool use_reference_images, std::vector<std::string> paths);

// "1K", "2K" or "4K" for a trimmed, ASCII-lower-cased "1k", "2k" or "4k";
// anything else sends no size.
std::optional<std::string> image_size_for(std::string_view resolution);

struct ImageTaskArgs {
  std::string model;
  std::string prompt;
  std::string negative;
  std::string aspect;
  std::string resolution;
  std::vector<std::string> reference_paths;
  bool use_reference_images = false;
  std::string idempotency_key;
};

// The POST /v1/tasks body of an image task, keys in ascending byte order.
std::string image_task_body(const ImageTaskArgs& args, const std::vector<std::string>& images);

// Steps after the conversion of the references: host check, credential, one
// POST of the body under the key, the reply. (The plain forms run the same
// steps on the calling thread.)
lib::Async<Result<SubmitTaskResponse>> send_image_task_async(const TaskServices& services,
                                                             const config::AppConfig& config,
                                                             const ImageTaskArgs& args,
                                                             const std::vector<std::string>& images);
Result<SubmitTaskResponse> send_image_task(const TaskServices& services, const config::AppConfig& config,
                                           const ImageTaskArgs& args, const std::vector<std::string>& images);

// The video commands after their argument checks (key, and for a quote the
// duration: "智能时长请使用固定定价。").
Status check_quote_duration(const VideoTaskRequest& request);
lib::Async<Result<VideoQuoteResponse>> send_video_quote_async(const TaskServices& services,
                                                              const config::AppConfig& config,
                                                              const VideoTaskRequest& request,
                                                              const std::string& idempotency_key);
lib::Async<Result<SubmitTaskResponse>> send_video_task_async(const TaskServices& services,
                                                             const config::AppConfig& config,
                                                             const VideoTaskRequest& request,
                                                             const std::string& idempotency_key);
Result<VideoQuoteResponse> send_video_quote(const TaskServices& services, const config::AppConfig& config,
                                            const VideoTaskRequest& request, const std::string& idempotency_key);
Result<SubmitTaskResponse> send_video_task(const TaskServices& services, const config::AppConfig& config,
                                           const VideoTaskRequest& request, const std::string& idempotency_key);

}  // namespace lumidra::tasks
