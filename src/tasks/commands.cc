/*
 * Binds the task command names to coroutines that check their arguments, load the configuration
 * and hand over to the submit, query, download and upload functions. The handlers share one
 * immutable copy of the services, while the configuration is read afresh on each call, so a
 * changed setting applies to the next command. A failed step ends the command with its own error,
 * which makes the order of the steps decide which error the user sees. File reads and reference
 * encoding go to the blocking pool and are awaited before the gateway call that needs them.
 */
#include "tasks/commands.h"

#include <memory>

#include "common/whitespace.h"
#include "gateway/host_check.h"
#include "tasks/download.h"
#include "tasks/query.h"
#include "tasks/submit.h"
#include "tasks/upload.h"

namespace lumidra::tasks {

namespace {

using Services = std::shared_ptr<const TaskServices>;

// "config.json" is a file: read on the blocking pool.
lib::Async<Result<config::AppConfig>> read_config(lib::CallContext& ctx, const Services& s) {
  // The lambda borrows `s` instead of copying it. That holds because the operation is awaited
  // before this coroutine ends, and each handler awaits this coroutine in turn.
  auto op = ctx.blocking_async([&]() -> Result<config::AppConfig> { return gateway::gateway_config(*s->gateway.secrets); });
  co_return co_await std::move(op);
}

lib::Async<Result<std::vector<std::string>>> encode_references(lib::CallContext& ctx, const Services& s,
                                                               const std::vector<std::string>& paths) {
  bool any = false;
  // Blank entries count as no reference at all, so a list such as {"", " "} gives an empty result
  // without touching the encoder. With {"", "a.png"} the whole list is passed on, blank entry
  // included.
  for (const auto& p : paths) any = any || !is_blank(p);
  if (!any) co_return std::vector<std::string>{};
  // The encoder is an optional hook. Its absence is an error only once there is a real path to
  // encode, so plain text prompts work without it.
  if (!s->encode_references) co_return make_error("生图参考图处理异常。");
  auto op = ctx.blocking_async([&] { return s->encode_references(paths); });
  co_return co_await std::move(op);
}

}  // namespace

void register_commands(lib::CommandTable& table, TaskServices services) {
  using namespace lib::args;
  // Each handler captures this pointer by value, so the services live as long as the last handler
  // that holds them.
  auto s = std::make_shared<const TaskServices>(std::move(services));

  table.add({"submit_task", lib::Mode::worker, "生图参考图处理异常。"},
            [s](lib::CallContext& ctx, std::string model, std::string prompt, std::string negative, std::string aspect,
                std::string resolution, std::vector<std::string> reference_paths, bool use_reference_images,
                std::string key) -> lib::Async<Result<SubmitTaskResponse>> {
              // The arguments are gathered into one struct by position, so the order here must
              // follow the member order of ImageTaskArgs.
              ImageTaskArgs a{std::move(model),      std::move(prompt),          std::move(negative),
                              std::move(aspect),     std::move(resolution),      std::move(reference_paths),
                              use_reference_images,  std::move(key)};
              // The configuration comes first here, so an unreadable configuration is reported
              // even when the idempotency key is bad too.
              LUMIDRA_CO_TRY(config::AppConfig cfg, co_await read_config(ctx, s));
              LUMIDRA_CO_CHECK(check_idempotency_key(a.idempotency_key));
              // This moves the paths out of `a`. From here on `paths` holds the references to
              // encode, and `a.reference_paths` must not be read again.
              LUMIDRA_CO_TRY(std::vector<std::string> paths,
                             limit_reference_paths(a.use_reference_images, std::move(a.reference_paths)));
              // Encoding comes after the cheap checks, so a refused key or path list costs no
              // image work. The encoded images travel beside `a`, not inside it.
              LUMIDRA_CO_TRY(std::vector<std::string> images, co_await encode_references(ctx, s, paths));
              co_return co_await send_image_task_async(*s, cfg, a, images);
            },
            arg<std::string>("model"), arg<std::string>("prompt"), arg<std::string>("negative"),
            arg<std::string>("aspect"), arg<std::string>("resolution"),
            arg<std::vector<std::string>>("referencePaths"), arg<bool>("useReferenceImages"),
            arg<std::string>("idempotencyKey"));

  table.add({"get_task", lib::Mode::task, "查询任务状态失败：{}"},
            [s](lib::CallContext& ctx, std::string task_id) -> lib::Async<Result<TaskDetail>> {
              LUMIDRA_CO_TRY(config::AppConfig cfg, co_await read_config(ctx, s));
              co_return co_await get_task_async(*s, cfg, task_id);
            },
            arg<std::string>("taskId"));

  table.add({"list_tasks", lib::Mode::task, "查询任务列表失败：{}"},
            [s](lib::CallContext& ctx) -> lib::Async<Result<std::vector<TaskSummary>>> {
              LUMIDRA_CO_TRY(config::AppConfig cfg, co_await read_config(ctx, s));
              co_return co_await list_tasks_async(*s, cfg);
            });

  table.add({"lookup_tasks", lib::Mode::task, "查询待确认任务失败：{}"},
            [s](lib::CallContext& ctx, std::vector<std::string> keys) -> lib::Async<Result<std::vector<TaskDetail>>> {
              // The keys are checked before the configuration is read, so a refused list costs no
              // file access.
              LUMIDRA_CO_CHECK(check_lookup_keys(keys));
              LUMIDRA_CO_TRY(config::AppConfig cfg, co_await read_config(ctx, s));
              co_return co_await lookup_tasks_async(*s, cfg, keys);
            },
            arg<std::vector<std::string>>("keys"));

  // Both the address and the task id are passed on. The download prefers a gateway address built
  // from the task id and index, and uses `url` only when none can be built.
  table.add({"download_task_image", lib::Mode::worker, "下载任务图片失败：{}"},
            [s](lib::CallContext& ctx, std::string url, std::string task_id,
                std::uint64_t index) -> lib::Async<Result<std::string>> {
              LUMIDRA_CO_TRY(config::AppConfig cfg, co_await read_config(ctx, s));
              co_return co_await download_task_image_async(*s, cfg, url, task_id, index);
            },
            arg<std::string>("url"), arg<std::string>("taskId"), arg<std::uint64_t>("index"));

  table.add({"download_task_video", lib::Mode::worker, "下载原任务视频失败，请稍后重试下载。"},
            [s](lib::CallContext& ctx, std::string url, std::string task_id,
                std::uint64_t index) -> lib::Async<Result<std::string>> {
              LUMIDRA_CO_TRY(config::AppConfig cfg, co_await read_config(ctx, s));
              co_return co_await download_task_video_async(*s, cfg, url, task_id, index);
            },
            arg<std::string>("url"), arg<std::string>("taskId"), arg<std::uint64_t>("index"));

  table.add({"create_video_quote", lib::Mode::task, "获取视频报价失败：{}"},
            [s](lib::CallContext& ctx, VideoTaskRequest request,
                std::string key) -> lib::Async<Result<VideoQuoteResponse>> {
              LUMIDRA_CO_CHECK(check_idempotency_key(key));
              // The quote is refused for its key first, then for its duration, and only then is
              // the configuration read. A request that fails either check never reaches the
              // gateway.
              LUMIDRA_CO_CHECK(check_quote_duration(request));
              LUMIDRA_CO_TRY(config::AppConfig cfg, co_await read_config(ctx, s));
              co_return co_await send_video_quote_async(*s, cfg, request, key);
            },
            arg<VideoTaskRequest>("request"), arg<std::string>("idempotencyKey"));

  table.add({"submit_video_task", lib::Mode::task, "提交视频任务失败：{}"},
            [s](lib::CallContext& ctx, VideoTaskRequest request,
                std::string key) -> lib::Async<Result<SubmitTaskResponse>> {
              LUMIDRA_CO_CHECK(check_idempotency_key(key));
              LUMIDRA_CO_TRY(config::AppConfig cfg, co_await read_config(ctx, s));
              co_return co_await send_video_task_async(*s, cfg, request, key);
            },
            arg<VideoTaskRequest>("request"), arg<std::string>("idempotencyKey"));

  table.add({"upload_video_reference", lib::Mode::worker, "读取参考文件失败：{}"},
            [s](lib::CallContext& ctx, std::string model, std::string path,
                std::string media_type) -> lib::Async<Result<MediaUploadResponse>> {
              LUMIDRA_CO_TRY(config::AppConfig cfg, co_await read_config(ctx, s));
              // The host is checked before the local file is opened, so a refused backend address
              // ends the command without reading the user's file.
              auto check = gateway::check_gateway_host_async(cfg.backend_url, s->gateway.net);
              LUMIDRA_CO_CHECK(co_await std::move(check));
              // The size limit depends on the media type and must be known before the read, which
              // takes it as its bound. An error from this lookup also ends the command before the
              // file is opened.
              LUMIDRA_CO_TRY(std::uint64_t limit, reference_upload_limit(media_type));
              // The lambda borrows `path`, `media_type` and `limit` from this frame, so the read
              // has to be awaited before the handler returns. The content is then moved into the
              // upload to avoid a second copy of a large file.
              auto read = ctx.blocking_async([&] { return read_reference_file(path, media_type, limit); });
              LUMIDRA_CO_TRY(ReferenceFile file, co_await std::move(read));
              co_return co_await send_reference_upload_async(*s, cfg, model, media_type, std::move(file));
            },
            arg<std::string>("model"), arg<std::string>("path"), arg<std::string>("mediaType"));
}

}  // namespace lumidra::tasks
