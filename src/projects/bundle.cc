/*
 * Turns the manifest and model records of a portable bundle into JSON and back, and supplies the
 * checks and walks that work on a canvas as raw JSON. The media walk only finds path texts; what
 * replaces each one is left to the callback, so the same walk can serve both directions. The model
 * reader makes two passes over the canvas nodes, and both feed a table keyed by model id, which
 * removes duplicates and holds conflicting files apart. Apart from the manifest's field table, no
 * state outlives a call.
 */
#include "projects/bundle.h"

#include <sys/stat.h>

#include <array>

#include "common/uuid.h"
#include "common/whitespace.h"
#include "model3d_assets/glb.h"
#include "model3d_assets/store.h"

namespace lumidra::projects {
namespace fs = std::filesystem;
using model3d::SavedAsset;

const json::Table<PortableProject>& json_table(const PortableProject*) {
  // Built on the first call and shared afterwards. Required covers presence only: the values of
  // format and version are not compared here, and a manifest without model3dAssets keeps the empty
  // vector.
  static const json::Table<PortableProject> table("PortableProject", {
      json::field<&PortableProject::format>("format").required(),
      json::field<&PortableProject::version>("version").required(),
      json::field<&PortableProject::name>("name").required(),
      json::field<&PortableProject::canvas>("canvas").required(),
      json::field<&PortableProject::model3dAssets>("model3dAssets"),
  });
  return table;
}

std::string write_portable_project(const PortableProject& manifest) { return json::write(manifest); }

Result<PortableProject> read_portable_project(std::string_view bytes) { return json::read_bytes<PortableProject>(bytes); }

// Goes through text to get a generic value, the form the media walk can rewrite in place. Text
// that does not parse back gives an empty array instead of an error.
json::Value write_portable_model3d_assets(const std::vector<SavedAsset>& records) {
  Result<json::Value> v = json::parse_text(json::write(records));
  return v.ok() ? std::move(v).value() : json::Value::array();
}

Result<std::vector<SavedAsset>> read_portable_model3d_assets(const json::Value& value) {
  Result<std::vector<SavedAsset>> records = json::read_value<std::vector<SavedAsset>>(value);
  if (!records.ok()) return make_error("白模备份记录无效。");
  return records;
}

// ---- file kinds ----

namespace {

constexpr std::array<std::string_view, 8> kMediaKinds = {"png", "jpg", "jpeg", "webp", "mp4", "mov", "glb", "model3d"};
// Accepted in addition to the media kinds, and only for a material's own file.
constexpr std::array<std::string_view, 14> kMaterialKinds = {"md",  "txt", "csv", "tsv", "srt",  "vtt",  "pdf",
                                                             "doc", "xls", "bmp", "json", "docx", "xlsx", "webm"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& kinds, std::string_view ext) {
  for (std::string_view k : kinds)
    if (k == ext) return true;
  return false;
}

Result<std::string> bundle_media_extension(const fs::path& canonical, MediaForm form) {
  std::string ext = canonical.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  // Lowers ASCII letters only, so the result does not depend on the locale.
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // A material may match either list, other media only the second. "Clip.WEBM" becomes "webm",
  // which passes as a material but is refused as media; "a.PNG" passes as both. A name without an
  // extension leaves an empty text, which is in neither list.
  if (form == MediaForm::material && listed(kMaterialKinds, ext)) return ext;
  if (listed(kMediaKinds, ext)) return ext;
  return make_error("项目包含不支持打包的本地媒体格式。");
}

}  // namespace

Result<std::string> check_bundle_media_kind(const fs::path& canonical, MediaForm form, const OpenedFile* file) {
  LUMIDRA_TRY(std::string ext, bundle_media_extension(canonical, form));
  if (ext == "glb") {
    if (file == nullptr) return make_error("模型文件不存在。");
    // Tested before reading, so an oversized file is never loaded into memory.
    if (file->size() > kBundleGlbMaxBytes) return make_error("模型超过 64 MB。");
    // Asks for one byte over the limit, 67,108,865, so that a file that grew after its size was
    // taken shows up as too large instead of being cut to a valid length.
    Result<std::string> bytes = read_up_to(file->fd.get(), kBundleGlbMaxBytes + 1);
    if (!bytes.ok()) return make_error("读取 GLB 失败。");
    if (bytes->size() > kBundleGlbMaxBytes) return make_error("模型超过 64 MB。");
    LUMIDRA_CHECK(model3d::validate_glb(*bytes));
  } else if (ext == "model3d") {
    if (file == nullptr) return make_error("配方文件不存在。");
    if (file->size() > kBundleRecipeMaxBytes) return make_error("模型配方过大。");
    Result<std::string> bytes = read_up_to(file->fd.get(), kBundleRecipeMaxBytes + 1);
    if (!bytes.ok()) return make_error("读取配方失败。");
    if (bytes->size() > kBundleRecipeMaxBytes) return make_error("模型配方过大。");
    // Only well-formed JSON is asked for; the parsed value is dropped and no recipe field is
    // looked at.
    if (!json::parse_bytes(*bytes).ok()) return make_error("模型配方格式无效。");
  }
  return ext;
}

// ---- the walk over media paths ----

namespace {
bool is_material_list(std::string_view key, std::string_view kind) {
  return (kind == "folder" && (key == "materials" || key == "outputMaterials")) || (kind == "materials" && key == "items");
}
}  // namespace

// Works in place and stops at the first error, so a failed walk leaves the texts already visited
// rewritten. Callers should discard the value then.
Status rewrite_bundle_media(json::Value& value, const MediaRewrite& rewrite, bool in_material_list) {
  if (value.is_array()) {
    for (json::Value& item : value.items()) LUMIDRA_CHECK(rewrite_bundle_media(item, rewrite, false));
    return ok_status();
  }
  if (!value.is_object()) return ok_status();
  // Fetched before the loop because the material test needs it, and in ascending key order "items"
  // is visited before "kind".
  std::string kind;
  if (const json::Value* k = value.find("kind"); k != nullptr && k->is_string()) kind = k->as_string();
  for (json::Member& m : value.members()) {
    const std::string_view key = m.key();
    if (key == "localPath" || key == "modelPath" || key == "recipePath" || key == "previewPath") {
      if (m.value.is_string() && !is_blank(m.value.as_string())) {
        // Only localPath carries the material flag; a previewPath in the same list element is
        // still rewritten as ordinary media.
        LUMIDRA_TRY(std::string text, rewrite(std::string(m.value.as_string()), in_material_list && key == "localPath"));
        m.value = json::Value(text);
      }
    } else if (key == "referencePaths" || key == "sourcePaths") {
      for (json::Value& item : m.value.items()) {
        if (!item.is_string() || is_blank(item.as_string())) continue;
        LUMIDRA_TRY(std::string text, rewrite(std::string(item.as_string()), false));
        item = json::Value(text);
      }
    } else if (is_material_list(key, kind)) {
      for (json::Value& item : m.value.items()) LUMIDRA_CHECK(rewrite_bundle_media(item, rewrite, true));
    } else {
      LUMIDRA_CHECK(rewrite_bundle_media(m.value, rewrite, false));
    }
  }
  return ok_status();
}

// ---- white models of a canvas ----

Status project_model3d_assets(ModelTable& table, SavedAsset record, ModelMode mode) {
  if (!Uuid::parse(record.id)) return make_error("项目白模编号无效。");
  if (mode == ModelMode::export_mode) {
    const fs::path folder = fs::path(record.localPath).parent_path();
    // The library lookup applies only when the file lies in a folder named after this very id,
    // prefix included. Any other path keeps the record as the canvas gave it.
    if (!folder.empty() && folder.filename() == std::string(model3d::kModelFolderPrefix) + record.id) {
      Result<fs::path> library = resolve_real_path(folder.parent_path());
      if (!library.ok()) return make_error("项目白模目录不存在。");
      Result<SavedAsset> stored = model3d::open_asset_record(*library, *library / folder.filename(), record.id);
      // A record that cannot be opened is no error: the canvas's own values stand. When it opens,
      // the stored name and paths win, while camera and context only fill gaps.
      if (stored.ok()) {
        record.id = stored->id;
        record.name = stored->name;
        record.localPath = stored->localPath;
        record.previewPath = stored->previewPath;
        record.recipePath = stored->recipePath;
        if (!record.camera) record.camera = stored->camera;
        if (!record.context) record.context = stored->context;
      }
    }
  }
  // Comes after the library lookup, so the stored path is what gets compared. A repeat with the
  // same path is dropped along with its camera and context; the first record stays.
  if (auto held = table.find(record.id); held != table.end()) {
    if (held->second.localPath == record.localPath) return ok_status();
    return make_error("同一白模编号指向不同文件，已停止导入。");
  }
  LUMIDRA_CHECK(model3d::validate_asset_context(record.context));
  if (record.camera) LUMIDRA_CHECK(model3d::parse_model3d_view(*record.camera));
  // The key is a separate copy, since the record holding the id is moved in the same call.
  std::string id = record.id;
  table.emplace(std::move(id), std::move(record));
  return ok_status();
}

Result<std::vector<SavedAsset>> read_model3d_asset_entries(const json::Value& canvas, ModelMode mode) {
  std::vector<SavedAsset> out;
  const json::Value* nodes = canvas.find("nodes");
  if (nodes == nullptr || !nodes->is_array()) return out;
  ModelTable table;
  // Treats a JSON null like a missing camera, so export can still fill it from the library and the
  // view check is skipped.
  auto camera_of = [](const json::Value* v) -> std::optional<json::Value> {
    if (v == nullptr || v->is_null()) return std::nullopt;
    return *v;
  };
  // Model nodes go first because they carry name, preview and recipe. If views came first, their
  // sparser record would hold the id and the fuller one would be dropped as a repeat.
  for (const json::Value& node : nodes->items()) {
    const json::Value* data = node.find("data");
    if (data == nullptr || !data->is_object()) continue;
    const json::Value* kind = data->find("kind");
    const json::Value* asset = data->find("asset");
    if (kind == nullptr || kind->get_string() != "model3d" || asset == nullptr || asset->is_null()) continue;
    Result<model3d::Model3dAsset> read = json::read_value<model3d::Model3dAsset>(*asset);
    if (!read.ok()) return make_error("项目白模素材无效。");
    SavedAsset record;
    record.id = std::move(read->id);
    record.name = std::move(read->name);
    record.localPath = std::move(read->localPath);
    record.previewPath = std::move(read->previewPath);
    record.recipePath = std::move(read->recipePath);
    record.camera = camera_of(data->find("camera"));
    LUMIDRA_CHECK(project_model3d_assets(table, std::move(record), mode));
  }
  for (const json::Value& node : nodes->items()) {
    const json::Value* data = node.find("data");
    if (data == nullptr || !data->is_object()) continue;
    const json::Value* view = data->find("modelView");
    if (view == nullptr || !view->is_object()) continue;
    const json::Value* model_id = view->find("modelId");
    if (model_id == nullptr || !model_id->is_string()) continue;
    const json::Value* model_path = view->find("modelPath");
    if (model_path == nullptr || !model_path->is_string()) return make_error("白模视图缺少模型文件。");
    // Reached for ids no model node supplied; among several views of one model, the first decides
    // camera and references.
    if (table.contains(std::string(model_id->as_string()))) continue;
    SavedAsset record;
    record.id = std::string(model_id->as_string());
    record.name = "导入白模";
    record.localPath = std::string(model_path->as_string());
    model3d::AssetContext context;
    if (const json::Value* refs = view->find("referencePaths"); refs != nullptr)
      for (const json::Value& r : refs->items())
        if (r.is_string()) context.referencePaths.emplace_back(r.as_string());
    // Set even when the view lists no references, so in export mode the stored context never
    // replaces it.
    record.context = std::move(context);
    record.camera = camera_of(view->find("camera"));
    LUMIDRA_CHECK(project_model3d_assets(table, std::move(record), mode));
  }
  out.reserve(table.size());
  // The map iterates in key order, which gives the ascending ids.
  for (auto& [id, record] : table) out.push_back(std::move(record));
  return out;
}

}  // namespace lumidra::projects
