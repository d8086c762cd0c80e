/*
 * Registers the worker commands that save, import, export and read GLB models and their recipes,
 * and that store view screenshots. Handlers run their work through ctx.blocking and pass
 * library_root() to the task functions, which take the root as a parameter. A path meant to name a
 * stored model or recipe is first resolved and checked against that root, then read with a size
 * limit, then checked for content. Import is the exception, as its source may lie anywhere.
 * Screenshots go to the media store instead of the model library.
 */
#include "model3d_assets/asset_commands.h"

#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>

#include "common/base64.h"
#include "common/paths.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "config/data_dir.h"
#include "json/value.h"
#include "media/reference_import.h"
#include "model3d_assets/glb.h"

namespace lumidra::model3d {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPngPrefix = "data:image/png;base64,";

// Resolves links in the root itself. The paths compared with it are canonical too, and without
// this a linked data folder would match none of them.
Result<fs::path> canonical_root(const fs::path& root) {
  std::error_code ec;
  fs::path c = fs::canonical(root, ec);
  if (ec) return make_error("素材目录不存在。");
  return c;
}

bool is_letter_or_number(char32_t cp) {
  // The C.UTF-8 locale carries the Unicode letter and digit classes.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // ASCII is answered without the locale. Other characters need it, and count as neither letter
  // nor digit if it could not be created.
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  return utf8 != static_cast<locale_t>(0) && iswalnum_l(static_cast<wint_t>(cp), utf8);
}

}  // namespace

// The same folder as media::reference_assets_dir, so models and stored media share one root.
fs::path library_root() { return config::resolve_data_dir() / "assets"; }

// Names the model after the file, so "/tmp/tree.glb" becomes "tree"; an empty or non-UTF-8 stem
// leaves the default name. Only the name and bytes are filled in here.
Result<Model3dAsset> import_model3d_asset_task(const fs::path& root, const std::string& path) {
  LUMIDRA_TRY(std::string bytes, read_model_file_bounded(path, kModelMaxBytes));
  const fs::path p(path);
  std::string name = "导入白模";
  if (p.has_filename()) {
    const std::string stem = p.stem().string();
    if (is_valid_utf8(stem) && !stem.empty()) name = stem;
  }
  ModelInputs in;
  in.name = std::move(name);
  in.glb = std::move(bytes);
  return save_model_to_library(root, std::move(in));
}

// Resolves links and ".." before the containment test, so a path that merely looks as if it lay
// below the root is refused. Callers must open the returned path, not the one they passed in. The
// extension is case-sensitive: "a.GLB" is refused.
Result<fs::path> resolve_imported_glb(const fs::path& root, const std::string& path) {
  LUMIDRA_TRY(fs::path croot, canonical_root(root));
  std::error_code ec;
  fs::path c = fs::canonical(fs::path(path), ec);
  if (ec) return make_error("模型素材不存在。");
  if (!path_is_below(c, croot) || c.extension() != ".glb") return make_error("仅允许读取已导入的 GLB 模型。");
  return c;
}

namespace {
// Shared by reading and exporting, so both hand out bytes only after the location, the size and
// the GLB structure have passed.
Result<std::string> read_checked_glb(const fs::path& root, const std::string& path) {
  LUMIDRA_TRY(fs::path c, resolve_imported_glb(root, path));
  LUMIDRA_TRY(std::string bytes, read_model_file_bounded(c, kModelMaxBytes));
  LUMIDRA_CHECK(validate_glb(bytes));
  return bytes;
}
}  // namespace

Result<std::string> read_model3d_asset_task(const fs::path& root, const std::string& path) {
  LUMIDRA_TRY(std::string bytes, read_checked_glb(root, path));
  return base64_encode(bytes);
}

Result<std::string> export_model3d_asset_task(const fs::path& root, const std::string& path,
                                              const std::string& target_dir) {
  LUMIDRA_TRY(std::string bytes, read_checked_glb(root, path));
  struct stat st {};
  // stat follows links, so a link to a folder is accepted as the target. The folder is not created
  // here.
  if (::stat(target_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return make_error("请选择已存在的文件夹。");
  // A fresh UUID in each name lets repeated exports of one model stand side by side.
  const fs::path target = fs::path(target_dir) / ("Lumidra_白模_" + new_uuid_v4_string() + ".glb");
  if (!write_file_bytes(target, bytes).ok()) return make_error("导出 GLB 失败。");
  return path_text(target);
}

// Accepts one layout only: a recipe.model3d file in a prefixed UUID folder directly below the
// root. The folder is judged after links are resolved, the file itself also as it was given.
Result<std::string> read_model3d_recipe_task(const fs::path& root, const std::string& path) {
  LUMIDRA_TRY(fs::path croot, canonical_root(root));
  std::error_code ec;
  fs::path c = fs::canonical(fs::path(path), ec);
  if (ec) return make_error("模型配方不存在。");
  // Stops at the file system root, whose parent path is itself.
  if (!c.has_parent_path() || c.parent_path() == c) return make_error("模型配方路径无效。");
  const fs::path parent = c.parent_path();
  const std::string folder = parent.filename().string();
  struct stat st {};
  // The order matters: the length test must precede substr(8), which throws on a shorter string.
  // lstat looks at the path as given, because c has its links resolved and would no longer show
  // that the recipe itself is a link.
  const bool ok = is_valid_utf8(folder) && folder.size() >= 8 && folder.starts_with(kModelFolderPrefix) &&
                  Uuid::parse(std::string_view(folder).substr(8)).has_value() && parent.parent_path() == croot &&
                  c.filename() == "recipe.model3d" && ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
                  !S_ISLNK(st.st_mode);
  if (!ok) return make_error("仅允许读取已保存白模的配方。");
  LUMIDRA_TRY(std::string text, read_model_file_bounded(c, kRecipeMaxBytes));
  if (!is_valid_utf8(text)) return make_error("模型配方文字编码无效。");
  // Parsed only to make sure that the text is a JSON object. The caller gets the file's own text,
  // not a rewritten form.
  Result<json::Value> parsed = json::parse_text(text);
  if (!parsed.ok() || !parsed->is_object()) return make_error("模型配方格式无效。");
  return text;
}

// Keeps letters, digits and underscores, up to 80 characters counted as code points, not bytes;
// dropped characters do not count. "front view-1" becomes "frontview1.png", and a name with
// nothing to keep becomes ".png".
std::string view_file_name(std::string_view name) {
  std::string kept;
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < name.size() && count < 80;) {
    std::size_t len = 1;
    long cp = decode_utf8_at(name, pos, len);
    // Moves on by at least one byte, or the loop would not end on a zero length.
    if (len == 0) len = 1;
    if (cp >= 0 && (cp == '_' || is_letter_or_number(static_cast<char32_t>(cp)))) {
      kept.append(name.substr(pos, len));
      ++count;
    }
    pos += len;
  }
  return kept + ".png";
}

// The arg and opt entries after each handler name its JSON arguments and must follow the order of
// its parameters.
void register_asset_commands(lib::CommandTable& table) {
  using namespace lib::args;
  auto read_context = [](json::Value&& v) -> Result<AssetContext> {
    LUMIDRA_TRY(std::optional<AssetContext> c, read_asset_context(v));
    // An absent context is replaced by a default one, so the handler receives a value whenever
    // this reader has run and succeeded.
    return c.value_or(AssetContext{});
  };
  table.add({"save_model3d_asset", lib::Mode::worker, "保存模型任务异常。"},
            [](lib::CallContext& ctx, std::string name, std::string glb_base64, std::optional<std::string> recipe,
               std::optional<std::string> preview, std::optional<AssetContext> context,
               std::optional<json::Value> camera) {
              // Captures the handler's parameters by reference, so the work must be finished
              // before the handler returns. The same holds for the handlers below.
              return ctx.blocking([&]() -> Result<Model3dAsset> {
                LUMIDRA_TRY(std::string glb, decode_base64_limited(glb_base64, kModelMaxBytes));
                // Frees the encoded text before the save, so that it and the decoded model are not
                // both held throughout. clear() would usually keep the buffer.
                std::string().swap(glb_base64);
                return save_model_to_library(library_root(), ModelInputs{std::move(name), std::move(glb),
                                                                         std::move(recipe), std::move(preview),
                                                                         std::move(context), std::move(camera)});
              });
            },
            arg<std::string>("name"), arg<std::string>("glbBase64"), opt<std::string>("recipe"),
            opt<std::string>("preview"), opt<AssetContext>("context", read_context), opt<json::Value>("camera"));
  table.add({"import_model3d_asset", lib::Mode::worker, "导入模型任务异常。"},
            [](lib::CallContext& ctx, std::string path) {
              return ctx.blocking([&] { return import_model3d_asset_task(library_root(), path); });
            },
            arg<std::string>("path"));
  table.add({"export_model3d_asset", lib::Mode::worker, "导出模型任务异常。"},
            [](lib::CallContext& ctx, std::string path, std::string target_dir) {
              return ctx.blocking([&] { return export_model3d_asset_task(library_root(), path, target_dir); });
            },
            arg<std::string>("path"), arg<std::string>("targetDir"));
  table.add({"read_model3d_asset", lib::Mode::worker, "读取模型任务异常。"},
            [](lib::CallContext& ctx, std::string path) {
              return ctx.blocking([&] { return read_model3d_asset_task(library_root(), path); });
            },
            arg<std::string>("path"));
  table.add({"read_model3d_recipe", lib::Mode::worker, "读取模型配方任务异常。"},
            [](lib::CallContext& ctx, std::string path) {
              return ctx.blocking([&] { return read_model3d_recipe_task(library_root(), path); });
            },
            arg<std::string>("path"));
  table.add({"save_model3d_view", lib::Mode::worker, "保存白模视图任务异常。"},
            [](lib::CallContext& ctx, std::string name, std::string png) {
              return ctx.blocking([&]() -> Result<media::ReferenceAsset> {
                // The prefix must be confirmed before it is cut off below, since only the Base64
                // after it is decoded.
                if (png.size() < kPngPrefix.size() || !png.starts_with(kPngPrefix)) return make_error("截图格式无效。");
                const std::string file_name = view_file_name(name);
                LUMIDRA_TRY(std::string bytes,
                            decode_base64_limited(std::string_view(png).substr(kPngPrefix.size()), kPreviewMaxBytes));
                // Skips save_reference_image because the name already ends in ".png". The bytes
                // still have to decode as an image there.
                return media::save_reference_material(file_name, bytes, "model3d-view", false);
              });
            },
            arg<std::string>("name"), arg<std::string>("png"));
}

}  // namespace lumidra::model3d
