#include "image_preview/commands.h"

#include <climits>
#include <cstdlib>
#include <memory>

#include "image_preview/preview_cache.h"

namespace lumidra::image_preview {
namespace fs = std::filesystem;

const json::Table<ImagePreview>& json_table(const ImagePreview*) {
  using json::field;
  static const json::Table<ImagePreview> table("ImagePreview", {
      field<&ImagePreview::path>("path"),
      field<&ImagePreview::width>("width"),
      field<&ImagePreview::height>("height"),
      field<&ImagePreview::fingerprint>("fingerprint"),
  });
  return table;
}

namespace {

constexpr const char* kInterrupted = "预览任务中断。";

struct Located {
  fs::path source;
  std::string key;
};

Result<Located> locate_source(const std::string& path) {
  char buf[PATH_MAX];
  if (path.empty() || ::realpath(path.c_str(), buf) == nullptr) return make_error("原图不存在。");
  Located out{fs::path(buf), {}};
  LUMIDRA_TRY(out.key, preview_cache_key(out.source));
  return out;
}

// Queues the job and suspends until a preview worker answers: the waiting
// request holds its place in the preview queue, not a thread. The scope grant
// runs in the answer, on the worker that made the file, after the preview lock
// is released.
lib::Async<Result<ImagePreview>> await_preview(PreviewService& service, lib::AssetScope* scope, const Located& where,
                                               std::uint32_t size, bool urgent) {
  std::optional<Status> refused;
  auto start = [&](std::function<void(Result<ImagePreview>)> answer) {
    Status queued = service.request(where.source, where.key, size, urgent, [answer, scope](Result<ImagePreview> r) {
      if (r.ok() && scope != nullptr && !scope->admit(r->path)) r = make_error("无法授权预览缓存。");
      answer(std::move(r));
    });
    if (!queued.ok()) refused = std::move(queued);
  };
  std::optional<Result<ImagePreview>> answered = co_await lib::await_answer<Result<ImagePreview>>(start);
  if (refused) co_return make_error(refused->message());
  // No answer at all: the service went away with the job.
  if (!answered) co_return make_error(kInterrupted);
  co_return std::move(*answered);
}

}  // namespace

void register_commands(lib::CommandTable& table, PreviewServices services) {
  using namespace lib::args;
  table.add({"get_image_preview", lib::Mode::worker, kInterrupted},
            [services](lib::CallContext& ctx, std::string path, std::uint32_t size,
                       std::optional<bool> priority) -> lib::Async<Result<ImagePreview>> {
              if (size != 256 && size != 512 && size != 1024) co_return make_error("预览尺寸无效。");
              LUMIDRA_CO_TRY(Located where, co_await ctx.blocking_async([&] { return locate_source(path); }));
              PreviewService& service = services.service ? *services.service : PreviewService::shared();
              co_return co_await await_preview(service, services.asset_scope, where, size, priority.value_or(true));
            },
            arg<std::string>("path"), arg<std::uint32_t>("size"), opt<bool>("priority"));
}

}  // namespace lumidra::image_preview
