#include "image_preview/commands.h"

#include <climits>
#include <cstdlib>
#include <future>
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

}  // namespace

void register_commands(lib::CommandTable& table, PreviewServices services) {
  using namespace lib::args;
  table.add({"get_image_preview", lib::Mode::worker, "预览任务中断。"},
            [services](lib::CallContext& ctx, std::string path, std::uint32_t size,
                       std::optional<bool> priority) -> Result<ImagePreview> {
              if (size != 256 && size != 512 && size != 1024) return make_error("预览尺寸无效。");
              LUMIDRA_TRY(Located where, ctx.blocking([&] { return locate_source(path); }));
              PreviewService& service = services.service ? *services.service : PreviewService::shared();
              auto answer = std::make_shared<std::promise<Result<ImagePreview>>>();
              auto future = answer->get_future();
              LUMIDRA_CHECK(service.request(where.source, where.key, size, priority.value_or(true),
                                            [answer](Result<ImagePreview> r) { answer->set_value(std::move(r)); }));
              LUMIDRA_TRY(ImagePreview preview, future.get());
              if (services.asset_scope && !services.asset_scope->admit(preview.path))
                return make_error("无法授权预览缓存。");
              return preview;
            },
            arg<std::string>("path"), arg<std::uint32_t>("size"), opt<bool>("priority"));
}

}  // namespace lumidra::image_preview
