// Import: a bundle folder from elsewhere becomes a new project, its media
// copied into the data directory's "assets", its white models saved anew.
// Everything the import writes goes into a staging folder of its own,
// "assets/.importing-{project id}", named by the place it will have; only
// once the project is committed does it move into place. A failure removes
// the staging folder; a process that ends on the way leaves it for the next
// start, which finishes the moves of a committed project and removes the
// rest.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <utility>

#include "common/base64.h"
#include "common/dir_ops.h"
#include "common/paths.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "config/atomic_store.h"
#include "config/data_dir.h"
#include "model3d_assets/store.h"
#include "projects/bundle.h"
#include "projects/operations.h"

namespace lumidra::projects {
namespace fs = std::filesystem;
using model3d::SavedAsset;

namespace {

// Working state of one import, passed by reference to each restore so that the copy table, the
// byte total and the open "assets" folder hold for the whole bundle and not for one file.
struct BundleRestoreState {
  // The key is the reference text plus the material flag. The same file asked for as media and as
  // material is therefore copied twice, into different folders under different checks, and counts
  // twice towards both limits.
  std::map<std::pair<std::string, bool>, std::string> restoredRefs;
  fs::path bundleRoot;  // canonical
  // Sum of the sizes measured before copying. A repeated reference with the same flag adds
  // nothing.
  std::uint64_t totalBytes = 0;
  // Final folder. Path texts put into the project name this place while the files still lie in
  // stageDir.
  fs::path mediaDir;
  fs::path stageDir;  // what the restores write, moved into mediaDir at the end
  // The bundle's "assets", opened once without following a link.
  std::optional<Result<UniqueFd>> assets;
  // Every path text a restore produced, with where its file is staged: the
  // only files a white model may be read from.
  std::map<std::string, fs::path> restoredPaths;
};

// Subfolder name used both in staging and in the final media folder. The two uses must agree,
// because finish_staged_import merges the one into the other.
const fs::path kMaterialsFolder = "skill-materials";
const std::string kMissing = "项目备份缺少媒体文件。";
const std::string kInvalid = "项目备份媒体无效、过大或为符号链接。";
const std::string kOutside = "项目备份媒体路径越界。";

// Opens the folder on the first call and keeps the outcome, a failure included, so later calls
// repeat the same message. The returned descriptor is borrowed: state owns it and callers must not
// close it.
Result<int> assets_fd(BundleRestoreState& state) {
  if (!state.assets) {
    const fs::path assets = state.bundleRoot / "assets";
    state.assets.emplace(open_fd(assets, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (!state.assets->ok()) {
      // "assets" as a link leads out of the bundle.
      struct stat st {};
      // Runs only after the open failed, to choose the message: a link is reported as leading
      // outside, anything else as missing.
      bool link = ::lstat(assets.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
      state.assets.emplace(make_error(link ? kOutside : kMissing));
    }
  }
  if (!state.assets->ok()) return make_error(state.assets->message());
  return state.assets->value().get();
}

// Copies one referenced file into staging under a new name and returns the path text it will have
// after the move. The cheap text checks and the table of earlier copies come first, so a repeated
// reference costs no file access.
Result<std::string> restore_bundle_media(BundleRestoreState& state, const std::string& reference, bool material) {
  if (!reference.starts_with(kBundleRefPrefix)) return make_error("项目备份包含不安全的媒体路径。");
  const std::string name = reference.substr(kBundleRefPrefix.size());
  // The name must be a single path component. A slash would reach into other folders, and a NUL
  // would cut c_str() short, so that another name is opened than the one checked. ".." passes here
  // but fails below, being a directory.
  if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
    return make_error(kOutside);
  if (auto hit = state.restoredRefs.find({reference, material}); hit != state.restoredRefs.end()) return hit->second;
  // Checked before the new entry is added, so the table ends with at most kBundleMaxFiles entries.
  if (state.restoredRefs.size() >= kBundleMaxFiles) return make_error("项目备份媒体文件数量超过 500 个。");
  LUMIDRA_TRY(int dir, assets_fd(state));
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return make_error(kMissing);
  // Because fstatat did not follow links, a link shows up as a link here and fails the regular
  // file test, as do directories and pipes.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kBundleMaxFileBytes)
    return make_error(kInvalid);
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  const fs::path source = state.bundleRoot / "assets" / name;
  // Materials meet further rules: the path check, at least one byte, and a size limit of their own
  // on top of the general one.
  if (material) {
    LUMIDRA_CHECK(config::ensure_safe_path(source));
    if (size < 1 || size > kBundleMaxMaterialBytes) return make_error("项目材料为空或超过 256 MiB 上限。");
  }
  // An unsigned sum that wraps comes out smaller than its operand: 10 plus 2^64 - 4 gives 6, and 6
  // < 10. This has to precede the limit check, which a wrapped sum would pass.
  if (state.totalBytes + size < state.totalBytes) return make_error("项目备份媒体总大小无效。");
  if (state.totalBytes + size > kBundleMaxTotalBytes) return make_error("项目备份媒体总大小超过 2 GiB。");
  state.totalBytes += size;
  Result<fs::path> canonical = resolve_real_path(source);
  if (!canonical.ok()) return make_error("无法验证项目备份媒体。");
  // bundleRoot was resolved by the caller and "assets" was opened as no link, so both sides of
  // this comparison are canonical.
  if (!path_is_below(*canonical, state.bundleRoot / "assets")) return make_error(kOutside);
  // Opened below the descriptor of "assets", never through a link, and only
  // the file that was measured above.
  int raw = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // The error text is taken at once, since later system calls may overwrite errno. It is reported
  // only after the kind check, whose own refusal comes first.
  const std::string open_error = raw < 0 ? last_system_error_text() : std::string();
  std::optional<OpenedFile> opened;
  if (raw >= 0) {
    opened.emplace();
    opened->fd.reset(raw);
    // Device and inode together identify a file, so a name that was replaced between fstatat and
    // openat no longer matches.
    if (::fstat(raw, &opened->info) != 0 || !opened->regular() || opened->info.st_dev != st.st_dev ||
        opened->info.st_ino != st.st_ino)
      return make_error(kInvalid);
  }
  // A null file is passed when the open failed. The returned extension goes into the new file
  // name; nothing of the bundle's own name is carried over.
  LUMIDRA_TRY(std::string ext, check_bundle_media_kind(*canonical, material ? MediaForm::material : MediaForm::media,
                                                       opened ? &*opened : nullptr));
  if (!opened) return make_error("恢复项目媒体失败：" + open_error);
  // A fresh UUID keeps the later move into the shared media folder from meeting a file of the same
  // name.
  fs::path relative = "imported-" + new_uuid_v4_string() + "." + ext;
  if (material) {
    relative = kMaterialsFolder / relative;
    const fs::path staged_dir = state.stageDir / kMaterialsFolder;
    LUMIDRA_CHECK(config::ensure_safe_path(staged_dir));
    if (Status made = config::create_private_directories(staged_dir); !made.ok())
      return make_error("创建材料目录失败：" + made.message());
  }
  const fs::path staged = state.stageDir / relative;
  if (Status copied = copy_fd_to_new_file(opened->fd.get(), size, staged, 0644); !copied.ok())
    return make_error("恢复项目媒体失败：" + copied.message());
  // Built from mediaDir, not stageDir, because the staging folder is gone once the import is
  // finished.
  std::string text = model3d::path_text(state.mediaDir / relative);
  // Both tables are filled only after the copy succeeded, so an entry means that a complete staged
  // file exists.
  state.restoredRefs.emplace(std::make_pair(reference, material), text);
  state.restoredPaths.emplace(text, staged);
  return text;
}

// A model's file must be one this import restored: a path the bundle left
// blank, or any other text, would name a file outside the bundle.
Result<std::string> read_restored_file(const BundleRestoreState& state, const std::string& path, std::uint64_t limit) {
  auto staged = state.restoredPaths.find(path);
  if (staged == state.restoredPaths.end()) return make_error("无法读取模型素材文件。");
  return model3d::read_model_file_bounded(staged->second, limit);
}

// Collects the models of the manifest and of the canvas in one table, saves each as a new model,
// then points the canvas nodes from the old ids to the new ones. It must run after the media walk:
// the records' paths have to be texts that restore_bundle_media returned, or they are not found.
Status import_project_models_and_media(const BundleRestoreState& state,
                                       Result<std::vector<SavedAsset>> records, json::Value& canvas) {
  if (!records.ok()) return std::move(records).error();
  ModelTable set;
  for (SavedAsset& r : *records) LUMIDRA_CHECK(project_model3d_assets(set, std::move(r), ModelMode::import_mode));
  LUMIDRA_TRY(std::vector<SavedAsset> from_canvas, read_model3d_asset_entries(canvas, ModelMode::import_mode));
  for (SavedAsset& r : from_canvas) LUMIDRA_CHECK(project_model3d_assets(set, std::move(r), ModelMode::import_mode));

  std::map<std::string, model3d::Model3dAsset> remap;
  for (auto& [old_id, record] : set) {
    model3d::ModelInputs in;
    in.name = record.name;
    // The model file is required, so an empty localPath fails here. Recipe and preview are
    // optional and are skipped when their path is empty.
    LUMIDRA_TRY(in.glb, read_restored_file(state, record.localPath, kBundleGlbMaxBytes));
    if (!record.recipePath.empty()) {
      LUMIDRA_TRY(std::string recipe, read_restored_file(state, record.recipePath, kBundleRecipeMaxBytes));
      if (!is_valid_utf8(recipe)) return make_error("白模配方编码无效。");
      in.recipe = std::move(recipe);
    }
    if (!record.previewPath.empty()) {
      LUMIDRA_TRY(std::string preview, read_restored_file(state, record.previewPath, kBundlePreviewMaxBytes));
      // The preview is handed on as a data URL: the PNG bytes are base64 encoded directly behind
      // this prefix.
      std::string url = "data:image/png;base64,";
      base64_append(url, preview);
      in.preview = std::move(url);
    }
    // These ids belong to the project the bundle came from, so the new record is saved without
    // them.
    if (record.context) {
      record.context->jobId.reset();
      record.context->sourceAssetId.reset();
    }
    in.context = record.context;
    in.camera = record.camera;
    // Takes both folders, because the files go into staging while the saved record has to name
    // their final place.
    LUMIDRA_TRY(model3d::Model3dAsset saved, model3d::save_model_staged(state.stageDir, state.mediaDir, std::move(in)));
    remap.emplace(old_id, std::move(saved));
  }

  json::Value* nodes = canvas.find("nodes");
  // A canvas without a node array is accepted. The models are saved all the same; there is just
  // nothing to repoint.
  if (nodes == nullptr || !nodes->is_array()) return ok_status();
  for (json::Value& node : nodes->items()) {
    json::Value* data = node.find("data");
    if (data == nullptr || !data->is_object()) continue;
    const json::Value* kind = data->find("kind");
    const json::Value* asset = data->find("asset");
    if (kind != nullptr && kind->get_string() == "model3d" && asset != nullptr && asset->is_object()) {
      const json::Value* id = asset->find("id");
      if (id != nullptr && id->is_string()) {
        if (auto hit = remap.find(std::string(id->as_string())); hit != remap.end()) {
          // The new record comes as JSON text and is parsed back, so that the node's whole "asset"
          // is replaced, id and paths together.
          Result<json::Value> fresh = json::parse_text(model3d::model3d_asset_json(hit->second));
          if (!fresh.ok()) return make_error("白模记录编码失败。");
          data->set("asset", std::move(fresh).value());
        }
      }
    }
    // Looked at whatever the node's kind is, since a node can show a model without owning it. Id
    // and path change together; an id that is not in the table leaves the view as it was.
    json::Value* view = data->find("modelView");
    if (view == nullptr || !view->is_object()) continue;
    const json::Value* model_id = view->find("modelId");
    if (model_id == nullptr || !model_id->is_string()) continue;
    if (auto hit = remap.find(std::string(model_id->as_string())); hit != remap.end()) {
      view->set("modelId", json::Value(hit->second.id));
      view->set("modelPath", json::Value(hit->second.localPath));
    }
  }
  return ok_status();
}

Result<PortableProject> read_bundle_manifest(const fs::path& bundle) {
  std::optional<PortableProject> found;
  GuardedReadOutcome outcome =
      read_guarded_candidates(bundle / "project.json", kProjectFileCap, [&](std::string_view bytes) {
        Result<PortableProject> parsed = read_portable_project(bytes);
        // Two limits apply: kProjectFileCap to the file as read, kProjectJsonCap to the project as
        // it is written out again. A candidate that fails either test here is turned down.
        if (!parsed.ok() || write_portable_project(*parsed).size() > kProjectJsonCap) return false;
        found.emplace(std::move(parsed).value());
        return true;
      });
  if (outcome == GuardedReadOutcome::kAbsent) return make_error("项目备份缺少 project.json。");
  if (outcome == GuardedReadOutcome::kRefused) return make_error(guarded_read_refusal(kBundleLabel));
  // Relies on the remaining outcome meaning that a candidate was accepted, which is when the
  // lambda fills found.
  return std::move(*found);
}

void set_text(json::Value& data, std::string_view key, std::string_view text) { data.set(key, json::Value(text)); }

// A missing key or a value of another type counts as empty.
bool non_empty_array(const json::Value& data, std::string_view key) {
  const json::Value* v = data.find(key);
  return v != nullptr && v->is_array() && !v->empty();
}

}  // namespace

// Removes what ties the canvas to tasks, runs and folders of its former place, changing it in
// place. Fields of certain kinds are reset first, then those shared by nodes of whatever kind.
void reset_imported_canvas_state(json::Value& canvas) {
  if (!canvas.is_object()) return;
  canvas.set("taskLinks", json::Value::array());
  canvas.set("taskSnapshots", json::Value::array());
  canvas.erase("workflowSession");
  json::Value* nodes = canvas.find("nodes");
  if (nodes == nullptr || !nodes->is_array()) return;
  for (json::Value& node : nodes->items()) {
    json::Value* data = node.find("data");
    if (data == nullptr || !data->is_object()) continue;
    std::string kind;
    if (const json::Value* k = data->find("kind"); k != nullptr && k->is_string()) kind = k->as_string();
    if (kind == "skill") {
      set_text(*data, "runId", "");
    } else if (kind == "folder" || kind == "delivery") {
      for (std::string_view key : {"runId", "targetDir", "directory", "errorText"}) set_text(*data, key, "");
      data->set("items", json::Value::array());
      if (kind == "folder") {
        set_text(*data, "inputErrorText", "");
        // "items" was emptied just above, so readiness depends on the two material lists. A
        // delivery node has no such lists to consult and becomes idle.
        bool ready = non_empty_array(*data, "materials") || non_empty_array(*data, "outputMaterials");
        set_text(*data, "status", ready ? "ready" : "idle");
      } else {
        set_text(*data, "status", "idle");
      }
    } else if (kind == "materials") {
      set_text(*data, "status", non_empty_array(*data, "items") ? "ready" : "idle");
      set_text(*data, "errorText", "");
    }
    // Cleared to null only where it is present, while the model3d fields below are written even if
    // the node lacked them.
    if (data->find("taskId") != nullptr) data->set("taskId", json::Value());
    if (kind == "model3d") {
      data->set("jobId", json::Value());
      set_text(*data, "requestId", "");
    }
    if (const json::Value* s = data->find("status"); s != nullptr && s->is_string()) {
      std::string_view status = s->as_string();
      // A "running" node becomes "idle" with no error text; a status outside these three stays,
      // with its error text. The view points into the string that set_text replaces, so the
      // comparisons must come first.
      if (status == "running" || status == "queued" || status == "pending_confirmation") {
        set_text(*data, "status", "idle");
        set_text(*data, "errorText", "");
      }
    }
  }
}

// Moves the staged files to the folder above and then removes the staging. It can be repeated
// after a partial run, since files already moved are no longer in staging. Call it only for a
// committed project.
Status finish_staged_import(const Library& lib, const fs::path& staging) {
  const fs::path media_dir = staging.parent_path();
  Status first;
  auto move = [&](const fs::path& from, const fs::path& to) {
    // Keeps the first error and goes on, so one file that cannot move does not hold back the
    // others.
    if (Status moved = lib.fs->move_dir(from, to); !moved.ok() && first.ok()) first = moved;
  };
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(staging, ec)) {
    const fs::path name = entry.path().filename();
    // The materials folder is merged entry by entry below, because the final one may already hold
    // files of earlier imports.
    if (name != kMaterialsFolder) move(entry.path(), media_dir / name);
  }
  if (ec) return make_error(system_error_text(ec.value()));
  if (exists_following_links(staging / kMaterialsFolder)) {
    const fs::path materials = media_dir / kMaterialsFolder;
    LUMIDRA_CHECK(config::ensure_safe_path(materials));
    LUMIDRA_CHECK(config::create_private_directories(materials));
    for (const fs::directory_entry& entry : fs::directory_iterator(staging / kMaterialsFolder, ec))
      move(entry.path(), materials / entry.path().filename());
    if (ec) return make_error(system_error_text(ec.value()));
  }
  // Whatever did not move stays staged for the next start to try again.
  if (!first.ok()) return first;
  return lib.fs->remove_tree(staging);
}

// Settles staging folders left by a process that ended. Results are ignored: a folder that could
// not be handled stays for a later sweep.
void sweep_import_staging(const Library& lib, std::chrono::system_clock::time_point older_than) {
  const fs::path media_dir = lib.root.parent_path() / "assets";
  Result<UniqueFd> media = open_fd(media_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!media.ok()) return;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(media_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kImportingPrefix)) continue;
    const std::string id = name.substr(kImportingPrefix.size());
    std::error_code type_ec;
    // Folders whose rest of the name is no project id, links, plain files and folders changed too
    // recently are left alone. The age test keeps the sweep away from an import that is still
    // running.
    if (!parse_project_id(id).ok() || entry.is_symlink(type_ec) || !entry.is_directory(type_ec) ||
        !changed_before(media->get(), name.c_str(), older_than))
      continue;
    // The folder name carries the id given to create_project, so a project document, or just its
    // backup, shows that the import was committed.
    Result<fs::path> doc = project_json_path(lib.root, id);
    if (doc.ok() && config::json_file_or_backup_exists(*doc)) {
      (void)finish_staged_import(lib, entry.path());
    } else {
      (void)lib.fs->remove_tree(entry.path());
    }
  }
}

// Runs the import on the calling thread. Creating the project is the turning point: before it a
// failure removes the staging folder, after it the folder must survive until its files have moved.
Result<ProjectDocument> import_local_project_blocking(const Library& lib, std::string_view bundle_path) {
  if (bundle_path.empty() || bundle_path.find('\0') != std::string_view::npos)
    return make_error("项目备份目录不存在。");
  Result<fs::path> bundle = resolve_real_path(fs::path(bundle_path));
  if (!bundle.ok()) return make_error("项目备份目录不存在。");
  struct stat st {};
  if (::stat(bundle->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return make_error("请选择 .lumidra-project 备份目录。");
  LUMIDRA_TRY(PortableProject manifest, read_bundle_manifest(*bundle));
  if (manifest.format != kBundleFormat || manifest.version != 1) return make_error("项目备份格式或版本不受支持。");
  LUMIDRA_TRY(std::string accepted, validate_project_name(manifest.name));
  // 76 characters of the name plus the 4 of the suffix make at most 80.
  const std::string name = std::string(utf8_prefix_chars(accepted, 76)) + "（导入）";
  // Canvas and models go into one object so that a single walk rewrites both, and a file that both
  // refer to in the same way is copied once.
  json::Value work = json::Value::object();
  work.set("canvas", std::move(manifest.canvas));
  work.set("model3dAssets", write_portable_model3d_assets(manifest.model3dAssets));
  const fs::path media_dir = lib.root.parent_path() / "assets";
  if (Status made = config::create_private_directories(media_dir); !made.ok())
    return make_error("创建本地素材目录失败：" + made.message());

  // Chosen before anything is staged, since the staging folder and the project must share it for
  // the sweep to match them.
  const std::string id = new_uuid_v4_string();
  BundleRestoreState state;
  state.bundleRoot = *bundle;
  state.mediaDir = media_dir;
  state.stageDir = media_dir / (std::string(kImportingPrefix) + id);
  if (Status made = lib.fs->make_dir(state.stageDir); !made.ok())
    return make_error("创建本地素材目录失败：" + made.message());
  // The first error is what gets reported. If the removal fails too, a later sweep takes the
  // folder away.
  auto fail = [&](Error error) -> Result<ProjectDocument> {
    (void)lib.fs->remove_tree(state.stageDir);
    return error;
  };
  const MediaRewrite restore = [&](const std::string& text, bool material) {
    return restore_bundle_media(state, text, material);
  };
  if (Status walked = rewrite_bundle_media(work, restore); !walked.ok()) return fail(walked.error());
  json::Value canvas = std::move(*work.find("canvas"));
  // Read only after the walk, so the records already hold the restored paths.
  Result<std::vector<SavedAsset>> records = read_portable_model3d_assets(work["model3dAssets"]);
  if (Status models = import_project_models_and_media(state, std::move(records), canvas); !models.ok())
    return fail(models.error());
  reset_imported_canvas_state(canvas);
  Result<ProjectDocument> created = create_project(lib, name, canvas, id);
  if (!created.ok()) return fail(created.error());
  // The project holds; a move that fails here is finished by the next start.
  (void)finish_staged_import(lib, state.stageDir);
  return created;
}

}  // namespace lumidra::projects
