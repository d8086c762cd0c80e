/*
 * Builds the JSON bodies of image tasks, video tasks and video quotes and posts each to the
 * gateway under the caller's idempotency key. A send obtains the credential first, then makes its
 * POST, then turns the reply into a typed record or an error. The two video sends share one
 * template and differ in path, messages and reply type. The Async forms do the work, and the plain
 * forms run them on the calling thread. The checks of key, duration and reference count are
 * separate functions that the sends do not call, so a caller must run them beforehand.
 */
#include "tasks/submit.h"

#include "common/uuid.h"
#include "common/whitespace.h"
#include "gateway/host_check.h"
#include "tasks/exchange.h"
#include "tasks/messages.h"

namespace lumidra::tasks {

Status check_idempotency_key(std::string_view key) {
  if (!is_uuid_v4_text(key)) return make_error(std::string(kIdempotencyKeyMessage));
  return ok_status();
}

Result<std::vector<std::string>> limit_reference_paths(bool use_reference_images, std::vector<std::string> paths) {
  // The switch is tested before the count, so 20 paths with references off give an empty list, not
  // an error.
  if (!use_reference_images) return std::vector<std::string>{};
  if (paths.size() > kMaxReferencePaths)
    return make_error("一次最多导入 " + std::to_string(kMaxReferencePaths) + " 张参考图。");
  return paths;
}

// " 2K " gives "2K", while "1080p" gives nothing and the body then has no imageSize key.
// Lower-casing by hand keeps the result independent of the locale.
std::optional<std::string> image_size_for(std::string_view resolution) {
  std::string lower(trim(resolution));
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (lower == "1k") return "1K";
  if (lower == "2k") return "2K";
  if (lower == "4k") return "4K";
  return std::nullopt;
}

namespace {

// The body as a record whose declared order is the ascending byte order of its keys.
struct ImageTaskBody {
  std::string aspect_ratio;
  std::optional<std::string> image_size;
  std::vector<std::string> images;
  std::string model;
  std::optional<std::string> negative;
  std::string prompt;
};

// The pointer argument just selects the overload by type. A new key must go in at its byte-order
// place: "imageSize" precedes "images" because 'S' sorts before 's'. The two omit_absent fields
// vanish from the body when empty instead of being written as null.
const json::Table<ImageTaskBody>& json_table(const ImageTaskBody*) {
  static const json::Table<ImageTaskBody> table("ImageTaskBody", {
      json::field<&ImageTaskBody::aspect_ratio>("aspectRatio"),
      json::field<&ImageTaskBody::image_size>("imageSize").omit_absent(),
      json::field<&ImageTaskBody::images>("images"),
      json::field<&ImageTaskBody::model>("model"),
      json::field<&ImageTaskBody::negative>("negative").omit_absent(),
      json::field<&ImageTaskBody::prompt>("prompt"),
  });
  return table;
}

// The views are kept across suspensions of post_video, so they must refer to text that outlives
// the request; the callers below pass string literals.
struct VideoPost {
  std::string_view path;
  std::string_view send_failure;
  std::string_view action;
  std::string_view decode_failure;
};

// The body and the texts are taken by value, but services, config and key are references that must
// stay alive until the operation completes.
template <class T>
lib::Async<Result<T>> post_video(const TaskServices& services, const config::AppConfig& config, std::string body,
                                 const std::string& key, VideoPost how) {
  // A failed credential check returns here, before any request is built or sent.
  LUMIDRA_CO_TRY(std::string token, co_await checked_credential(services, config));
  JsonPost post{gateway::endpoint_url(config.backend_url, how.path), std::move(token), std::move(body), key,
                services.limits.submit_timeout_s, how.send_failure};
  LUMIDRA_CO_TRY(gateway::Response response, co_await post_json_once(services, post));
  co_return read_success<T>(response, how.action, RetryAfter::kHidden, how.decode_failure);
}

}  // namespace

// The model and negative prompt are trimmed, while the prompt and aspect ratio go out exactly as
// given. A negative prompt of blanks counts as absent.
std::string image_task_body(const ImageTaskArgs& args, const std::vector<std::string>& images) {
  ImageTaskBody body;
  body.aspect_ratio = args.aspect;
  body.image_size = image_size_for(args.resolution);
  body.images = images;
  body.model = std::string(trim(args.model));
  if (std::string_view negative = trim(args.negative); !negative.empty()) body.negative = std::string(negative);
  body.prompt = args.prompt;
  return json::write(body);
}

// All four arguments are references, and args and images are read after the credential step may
// have suspended, so the caller must keep them alive and unchanged until the result is in.
lib::Async<Result<SubmitTaskResponse>> send_image_task_async(const TaskServices& services,
                                                             const config::AppConfig& config,
                                                             const ImageTaskArgs& args,
                                                             const std::vector<std::string>& images) {
  LUMIDRA_CO_TRY(std::string token, co_await checked_credential(services, config));
  JsonPost post{gateway::endpoint_url(config.backend_url, "/v1/tasks"), std::move(token), image_task_body(args, images),
                args.idempotency_key, services.limits.submit_timeout_s, "提交生图任务失败："};
  LUMIDRA_CO_TRY(gateway::Response response, co_await post_json_once(services, post));
  // Asks for the retry delay to be shown, unlike the video sends, which hide it.
  co_return read_success<SubmitTaskResponse>(response, "提交生图任务", RetryAfter::kShown, "解析任务提交响应失败：");
}

// The coroutine finishes before this returns, so the references it holds stay valid; the calling
// thread is blocked meanwhile.
Result<SubmitTaskResponse> send_image_task(const TaskServices& services, const config::AppConfig& config,
                                           const ImageTaskArgs& args, const std::vector<std::string>& images) {
  return lib::run_here(send_image_task_async(services, config, args, images));
}

Status check_quote_duration(const VideoTaskRequest& request) {
  // Zero and negative durations are refused; 1 second is the smallest that passes.
  if (request.duration_seconds <= 0) return make_error("智能时长请使用固定定价。");
  return ok_status();
}

lib::Async<Result<VideoQuoteResponse>> send_video_quote_async(const TaskServices& services,
                                                              const config::AppConfig& config,
                                                              const VideoTaskRequest& request,
                                                              const std::string& idempotency_key) {
  // The body is built from the request at this point, so post_video no longer needs the request
  // itself, though it still refers to the key, services and config.
  auto op = post_video<VideoQuoteResponse>(services, config, write_video_quote_request(request), idempotency_key,
                                           {"/v1/quotes", "获取视频报价失败：", "视频报价", "解析视频报价响应失败："});
  co_return co_await std::move(op);
}

lib::Async<Result<SubmitTaskResponse>> send_video_task_async(const TaskServices& services,
                                                             const config::AppConfig& config,
                                                             const VideoTaskRequest& request,
                                                             const std::string& idempotency_key) {
  // Same route as the quote, but with the full request as the body and a submission record as the
  // reply.
  auto op = post_video<SubmitTaskResponse>(
      services, config, write_video_task_request(request), idempotency_key,
      {"/v1/tasks", "提交视频任务失败：", "提交视频任务", "解析视频任务提交响应失败："});
  co_return co_await std::move(op);
}

Result<VideoQuoteResponse> send_video_quote(const TaskServices& services, const config::AppConfig& config,
                                            const VideoTaskRequest& request, const std::string& idempotency_key) {
  return lib::run_here(send_video_quote_async(services, config, request, idempotency_key));
}

Result<SubmitTaskResponse> send_video_task(const TaskServices& services, const config::AppConfig& config,
                                           const VideoTaskRequest& request, const std::string& idempotency_key) {
  return lib::run_here(send_video_task_async(services, config, request, idempotency_key));
}

}  // namespace lumidra::tasks
