/*
 * Registers the media commands in a command table, each entry pairing a name and an error text
 * with a handler. File and image work is handed to the call context's blocking calls; the two
 * pastes first await the clipboard as coroutines, then store what it held. The reference commands
 * return the assets as the import made them, without videos. The canvas commands admit videos and
 * pass the assets through canvas_items, which flattens each one together with its media kind and
 * size.
 */
#include "media/commands.h"

#include "json/record.h"
#include "media/clipboard_paste.h"
#include "media/grid_split.h"
#include "media/preflight.h"
#include "media/reference_import.h"

namespace lumidra::media {
namespace {

// The flat JSON form of a canvas item: the asset's eight keys, then two.
struct CanvasMediaRecord {
  std::string id, name, local_path, thumbnail, source, imported_at, analysis_status, analysis, media_kind;
  std::uint64_t size_bytes = 0;
};

// The unnamed pointer only selects the overload for this record type. The table is built on the
// first call and shared afterwards.
const json::Table<CanvasMediaRecord>& json_table(const CanvasMediaRecord*) {
  using json::field;
  static const json::Table<CanvasMediaRecord> table("CanvasMediaItem", {
      field<&CanvasMediaRecord::id>("id"),
      field<&CanvasMediaRecord::name>("name"),
      field<&CanvasMediaRecord::local_path>("localPath"),
      field<&CanvasMediaRecord::thumbnail>("thumbnail"),
      field<&CanvasMediaRecord::source>("source"),
      field<&CanvasMediaRecord::imported_at>("importedAt"),
      field<&CanvasMediaRecord::analysis_status>("analysisStatus"),
      field<&CanvasMediaRecord::analysis>("analysis"),
      field<&CanvasMediaRecord::media_kind>("mediaKind"),
      field<&CanvasMediaRecord::size_bytes>("sizeBytes"),
  });
  return table;
}

// Gives a record for every asset or an error: the first asset that cannot be converted ends the
// loop, and the records made so far are discarded.
Result<std::vector<CanvasMediaRecord>> canvas_items(const std::vector<ReferenceAsset>& assets) {
  std::vector<CanvasMediaRecord> out;
  out.reserve(assets.size());
  for (const auto& a : assets) {
    LUMIDRA_TRY(CanvasMediaItem item, reference_to_canvas_media_item(a));
    // Filled by position, so the order here must follow the member declarations. Nine of the ten
    // are strings, and two of them swapped would still compile.
    out.push_back({a.id, a.name, a.local_path, a.thumbnail, a.source, a.imported_at, a.analysis_status, a.analysis,
                   item.media_kind, item.size_bytes});
  }
  return out;
}

}  // namespace

void register_commands(lib::CommandTable& table, MediaServices services) {
  using namespace lib::args;
  using Strings = std::vector<std::string>;
  table.add({"import_reference_paths", lib::Mode::worker, "参考图导入任务异常：{}"},
            [](lib::CallContext& ctx, Strings paths, std::string source) {
              // Capturing by reference relies on ctx.blocking returning only once the work is
              // done, since paths and source live in this call.
              return ctx.blocking([&] { return import_reference_files(paths, source, false); });
            },
            arg<Strings>("paths"), arg<std::string>("source"));
  table.add({"import_canvas_media_paths", lib::Mode::worker, "素材导入任务异常：{}"},
            [](lib::CallContext& ctx, Strings paths, std::string source) {
              return ctx.blocking([&]() -> Result<std::vector<CanvasMediaRecord>> {
                LUMIDRA_TRY(auto assets, import_reference_files(paths, source, true));
                return canvas_items(assets);
              });
            },
            arg<Strings>("paths"), arg<std::string>("source"));
  // The clipboard's answer comes from the main thread (and the program that
  // owns the clipboard): waited for without a thread, then stored on the pool.
  table.add({"paste_reference_from_clipboard", lib::Mode::worker, "剪贴板读取任务异常：{}"},
            [clipboard = services.clipboard](lib::CallContext& ctx) -> lib::Async<Result<std::vector<ReferenceAsset>>> {
              // The clipboard pointer is kept in the closure, not in the coroutine's frame, so the
              // registered handler has to outlive the wait.
              LUMIDRA_CO_TRY(ClipboardContent content, co_await read_clipboard_async(clipboard, false));
              // The content sits in the suspended coroutine's frame, which keeps the reference
              // valid while the work runs.
              co_return co_await ctx.blocking_async([&] { return store_clipboard_content(content, false); });
            });
  table.add({"paste_canvas_media_from_clipboard", lib::Mode::worker, "剪贴板读取任务异常：{}"},
            [clipboard = services.clipboard](
                lib::CallContext& ctx) -> lib::Async<Result<std::vector<CanvasMediaRecord>>> {
              LUMIDRA_CO_TRY(ClipboardContent content, co_await read_clipboard_async(clipboard, true));
              co_return co_await ctx.blocking_async([&]() -> Result<std::vector<CanvasMediaRecord>> {
                LUMIDRA_TRY(auto assets, store_clipboard_content(content, true));
                return canvas_items(assets);
              });
            });
  table.add({"preflight_prompt_references", lib::Mode::worker, "参考图预检失败：{}"},
            [](lib::CallContext& ctx,
               std::vector<std::vector<std::string>> groups) -> Result<std::vector<PreflightGroup>> {
              // Checked before the work is queued: 500 groups pass, 501 are refused.
              if (groups.size() > 500) return make_error("单次最多预检 500 张源图。");
              return ctx.blocking([&] { return preflight_prompt_references_blocking(std::move(groups)); });
            },
            arg<std::vector<std::vector<std::string>>>("referenceGroups"));
  table.add({"split_image_grid", lib::Mode::worker, "切分图片线程异常。"},
            [](lib::CallContext& ctx, SplitRequest request) {
              return ctx.blocking([&] { return split_image_grid(request); });
            },
            arg<SplitRequest>("request", read_split_request));
}

}  // namespace lumidra::media
