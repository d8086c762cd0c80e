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
Result<config::AppConfig> read_config(lib::CallContext& ctx, const Services& s) {
  return ctx.blocking([&]() -> Result<config::AppConfig> { return gateway::gateway_config(*s->gateway.secrets); });
}

Result<std::vector<std::string>> encode_references(lib::CallContext& ctx, const Services& s,
                                                   const std::vector<std::string>& paths) {
  bool any = false;
  for (const auto& p : paths) any = any || !is_blank(p);
  if (!any) return std::vector<std::string>{};
  if (!s->encode_references) return make_error("生图参考图处理异常。");
  return ctx.blocking([&] { return s->encode_references(paths); });
}

}  // namespace

void register_commands(lib::CommandTable& table, TaskServices services) {
  using namespace lib::args;
  auto s = std::make_shared<const TaskServices>(std::move(services));

  table.add({"submit_task", lib::Mode::worker, "生图参考图处理异常。"},
            [s](lib::CallContext& ctx, std::string model, std::string prompt, std::string negative, std::string aspect,
                std::string resolution, std::vector<std::string> reference_paths, bool use_reference_images,
                std::string key) -> Result<SubmitTaskResponse> {
              ImageTaskArgs a{std::move(model),      std::move(prompt),          std::move(negative),
                              std::move(aspect),     std::move(resolution),      std::move(reference_paths),
                              use_reference_images,  std::move(key)};
              LUMIDRA_TRY(config::AppConfig cfg, read_config(ctx, s));
              LUMIDRA_CHECK(check_idempotency_key(a.idempotency_key));
              LUMIDRA_TRY(std::vector<std::string> paths,
                          limit_reference_paths(a.use_reference_images, std::move(a.reference_paths)));
              LUMIDRA_TRY(std::vector<std::string> images, encode_references(ctx, s, paths));
              return ctx.blocking([&] { return send_image_task(*s, cfg, a, images); });
            },
            arg<std::string>("model"), arg<std::string>("prompt"), arg<std::string>("negative"),
            arg<std::string>("aspect"), arg<std::string>("resolution"),
            arg<std::vector<std::string>>("referencePaths"), arg<bool>("useReferenceImages"),
            arg<std::string>("idempotencyKey"));

  table.add({"get_task", lib::Mode::worker, "查询任务状态失败：{}"},
            [s](lib::CallContext& ctx, std::string task_id) -> Result<TaskDetail> {
              LUMIDRA_TRY(config::AppConfig cfg, read_config(ctx, s));
              return ctx.blocking([&] { return get_task(*s, cfg, task_id); });
            },
            arg<std::string>("taskId"));

  table.add({"list_tasks", lib::Mode::worker, "查询任务列表失败：{}"},
            [s](lib::CallContext& ctx) -> Result<std::vector<TaskSummary>> {
              LUMIDRA_TRY(config::AppConfig cfg, read_config(ctx, s));
              return ctx.blocking([&] { return list_tasks(*s, cfg); });
            });

  table.add({"lookup_tasks", lib::Mode::worker, "查询待确认任务失败：{}"},
            [s](lib::CallContext& ctx, std::vector<std::string> keys) -> Result<std::vector<TaskDetail>> {
              LUMIDRA_CHECK(check_lookup_keys(keys));
              LUMIDRA_TRY(config::AppConfig cfg, read_config(ctx, s));
              return ctx.blocking([&] { return lookup_tasks(*s, cfg, keys); });
            },
            arg<std::vector<std::string>>("keys"));

  table.add({"download_task_image", lib::Mode::worker, "下载任务图片失败：{}"},
            [s](lib::CallContext& ctx, std::string url, std::string task_id, std::uint64_t index) -> Result<std::string> {
              LUMIDRA_TRY(config::AppConfig cfg, read_config(ctx, s));
              return ctx.blocking([&] { return download_task_image(*s, cfg, url, task_id, index); });
            },
            arg<std::string>("url"), arg<std::string>("taskId"), arg<std::uint64_t>("index"));

  table.add({"download_task_video", lib::Mode::worker, "下载原任务视频失败，请稍后重试下载。"},
            [s](lib::CallContext& ctx, std::string url, std::string task_id, std::uint64_t index) -> Result<std::string> {
              LUMIDRA_TRY(config::AppConfig cfg, read_config(ctx, s));
              return ctx.blocking([&] { return download_task_video(*s, cfg, url, task_id, index); });
            },
            arg<std::string>("url"), arg<std::string>("taskId"), arg<std::uint64_t>("index"));

  table.add({"create_video_quote", lib::Mode::worker, "获取视频报价失败：{}"},
            [s](lib::CallContext& ctx, VideoTaskRequest request, std::string key) -> Result<VideoQuoteResponse> {
              LUMIDRA_CHECK(check_idempotency_key(key));
              LUMIDRA_CHECK(check_quote_duration(request));
              LUMIDRA_TRY(config::AppConfig cfg, read_config(ctx, s));
              return ctx.blocking([&] { return send_video_quote(*s, cfg, request, key); });
            },
            arg<VideoTaskRequest>("request"), arg<std::string>("idempotencyKey"));

  table.add({"submit_video_task", lib::Mode::worker, "提交视频任务失败：{}"},
            [s](lib::CallContext& ctx, VideoTaskRequest request, std::string key) -> Result<SubmitTaskResponse> {
              LUMIDRA_CHECK(check_idempotency_key(key));
              LUMIDRA_TRY(config::AppConfig cfg, read_config(ctx, s));
              return ctx.blocking([&] { return send_video_task(*s, cfg, request, key); });
            },
            arg<VideoTaskRequest>("request"), arg<std::string>("idempotencyKey"));

  table.add({"upload_video_reference", lib::Mode::worker, "读取参考文件失败：{}"},
            [s](lib::CallContext& ctx, std::string model, std::string path,
                std::string media_type) -> Result<MediaUploadResponse> {
              LUMIDRA_TRY(config::AppConfig cfg, read_config(ctx, s));
              LUMIDRA_CHECK(ctx.blocking([&] { return gateway::check_gateway_host(cfg, s->gateway.net); }));
              LUMIDRA_TRY(std::uint64_t limit, reference_upload_limit(media_type));
              LUMIDRA_TRY(ReferenceFile file, ctx.blocking([&] { return read_reference_file(path, media_type, limit); }));
              return ctx.blocking([&] { return send_reference_upload(*s, cfg, model, media_type, std::move(file)); });
            },
            arg<std::string>("model"), arg<std::string>("path"), arg<std::string>("mediaType"));
}

}  // namespace lumidra::tasks
