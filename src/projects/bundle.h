#pragma once
// The portable project bundle: a plain folder "{name}.lumidra-project"
// holding "project.json" (the manifest) and "assets" (one file per packed
// source, "{uuid}.{ext}"), with "bundle://assets/{file}" wherever the canvas
// or a white-model record named a local file. Export writes one from a
// project of the library; import turns one into a new project.
//
// A bundle comes from another machine: on import every reference, name and
// size in it is outside input. Files are opened below the bundle's "assets"
// through its descriptor without following links, only regular files are
// taken, and sizes are checked on the descriptor that is copied from.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io.h"
#include "common/result.h"
#include "json/record.h"
#include "json/value.h"
#include "model3d_assets/record.h"
#include "projects/document.h"
#include "projects/library.h"

namespace lumidra::projects {

inline constexpr std::string_view kBundleFormat = "lumidra-project";
inline constexpr std::string_view kBundleSuffix = ".lumidra-project";
inline constexpr std::string_view kBundleRefPrefix = "bundle://assets/";
inline constexpr std::size_t kBundleMaxFiles = 500;
inline constexpr std::uint64_t kBundleMaxFileBytes = 1'073'741'824;
inline constexpr std::uint64_t kBundleMaxMaterialBytes = 268'435'456;
inline constexpr std::uint64_t kBundleMaxTotalBytes = 2'147'483'648;
inline constexpr std::uint64_t kBundleGlbMaxBytes = 67'108'864;
inline constexpr std::uint64_t kBundleRecipeMaxBytes = 2'097'152;
inline constexpr std::uint64_t kBundlePreviewMaxBytes = 8'388'608;
inline constexpr std::string_view kBundleLabel = "项目备份";

// The manifest, "project.json" of a bundle. `model3dAssets` may be absent.
struct PortableProject {
  std::string format;
  std::uint32_t version = 0;
  std::string name;
  json::Value canvas;
  std::vector<model3d::SavedAsset> model3dAssets;
};
const json::Table<PortableProject>& json_table(const PortableProject*);

std::string write_portable_project(const PortableProject& manifest);
// One whole manifest document; a known key given twice is refused.
Result<PortableProject> read_portable_project(std::string_view bytes);

// The records in their bundle form, and back ("白模备份记录无效。").
json::Value write_portable_model3d_assets(const std::vector<model3d::SavedAsset>& records);
Result<std::vector<model3d::SavedAsset>> read_portable_model3d_assets(const json::Value& value);

// ---- file kinds ----

enum class MediaForm { media, material };

// The kind check of one source: its extension by `form`, then for a GLB
// ("glb") or recipe ("model3d") the size and content of `file`, the source
// opened for reading (null when it could not be opened: "模型文件不存在。" /
// "配方文件不存在。" for those two; the other kinds need no content). Returns
// the lower-cased extension.
Result<std::string> check_bundle_media_kind(const std::filesystem::path& canonical, MediaForm form,
                                            const OpenedFile* file);

// ---- the walk over media paths ----

// Replaces a media path text by what `rewrite` makes of it: the bundle
// reference on export, the restored copy on import. `material` tells that the
// text is the own file of a material.
using MediaRewrite = std::function<Result<std::string>(const std::string& text, bool material)>;

// Visits, in ascending key order, every non-blank text under "localPath",
// "modelPath", "recipePath" and "previewPath" and every non-blank text item
// of a "referencePaths" array, descending into everything else; the elements
// of a material list ("materials" and "outputMaterials" of a "folder",
// "items" of "materials") are visited as materials. The first failure ends
// the walk.
Status rewrite_bundle_media(json::Value& value, const MediaRewrite& rewrite, bool in_material_list = false);

// ---- white models of a canvas ----

enum class ModelMode { export_mode, import_mode };
using ModelTable = std::map<std::string, model3d::SavedAsset>;

// Admits one record to `table` (or finds it already there), checking its id,
// in export mode looking it up in the model library, and checking its
// context and view.
Status project_model3d_assets(ModelTable& table, model3d::SavedAsset record, ModelMode mode);
// The white models a canvas shows, one per id, in ascending id order.
Result<std::vector<model3d::SavedAsset>> read_model3d_asset_entries(const json::Value& canvas, ModelMode mode);

// ---- export and import ----

// Writes a bundle of project `id` into the existing folder `target_dir`;
// replies with target_dir joined with the bundle's folder name.
Result<std::string> export_local_project_blocking(const std::filesystem::path& root, std::string_view id,
                                                  std::string_view target_dir);

// Clears run-time state of an imported canvas: task links and snapshots,
// the workflow session, and each node's running state.
void reset_imported_canvas_state(json::Value& canvas);

// Where an import stages what it restores: "<assets>/.importing-{project id}".
inline constexpr std::string_view kImportingPrefix = ".importing-";

// Moves what an import staged into the media folder around it, the staging
// folder removed once empty; a move that fails leaves the rest staged.
Status finish_staged_import(const Library& lib, const std::filesystem::path& staging);

// The staging folders of imports a process left before `older_than`: those
// of a committed project are finished, the others removed.
void sweep_import_staging(const Library& lib, std::chrono::system_clock::time_point older_than);

// Turns the bundle folder at `bundle_path` into a new active project of
// `lib`, with its media restored and its white models re-created in the
// data directory's "assets" (the folder beside `lib.root`). All or nothing:
// nothing of it is in place before the project is.
Result<ProjectDocument> import_local_project_blocking(const Library& lib, std::string_view bundle_path);

}  // namespace lumidra::projects
