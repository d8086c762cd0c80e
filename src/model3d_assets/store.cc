/*
 * Saves white models as folders on disk and reads their records back. A save checks all its
 * inputs, writes the files into a new folder with the record last, and removes that folder if a
 * step fails. Saving into the library uses a hidden folder that is renamed at the end, while a
 * staged save leaves its folder for the caller to move. Opening a record does not take the stored
 * paths as they are: it rebuilds them from the folder or resolves them against the root. The
 * bounded read and decode helpers limit what is held in memory.
 */
#include "model3d_assets/store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <system_error>

#include "common/base64.h"
#include "common/dir_ops.h"
#include "common/io.h"
#include "common/paths.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "config/atomic_store.h"
#include "config/data_dir.h"
#include "imaging/image.h"
#include "model3d_assets/glb.h"

namespace lumidra::config {
// Connects `SavedAsset` to the config store's JSON writing, used by `write_asset_record`. Sound
// here means that the bytes read back as a record; the context and camera value rules are not
// applied.
template <>
struct JsonCodec<model3d::SavedAsset> {
  static Result<std::string> serialise(const model3d::SavedAsset& r) { return model3d::write_saved_asset(r); }
  static bool is_sound(std::string_view bytes) { return model3d::read_saved_asset(bytes).ok(); }
};
}  // namespace lumidra::config

namespace lumidra::model3d {
namespace fs = std::filesystem;

std::string path_text(const fs::path& p) { return utf8_lossy(p.native()); }

// A symbolic link gives false even when it points to a regular file.
bool is_plain_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::string> read_model_file_bounded(const fs::path& path, std::uint64_t limit) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return make_error("无法读取模型素材文件。");
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit)
    return make_error("模型素材过大或不是普通文件。");
  // Links were followed above on purpose; the descriptor is checked again so
  // a swap between the stat and the open cannot hand us a FIFO or a folder.
  Result<OpenedFile> opened = open_regular_file(path, AtName::follow_link);
  if (!opened.ok()) return make_error("读取模型素材失败。");
  // Asks for one byte more than the limit, so a file that grew after the size check is noticed.
  // With a limit of 32768 it asks for 32769 bytes, and getting them all means too large instead of
  // a silently cut result.
  Result<std::string> bytes = read_up_to(opened->fd.get(), static_cast<std::size_t>(limit) + 1);
  if (!bytes.ok()) return make_error("读取模型素材失败。");
  if (bytes->size() > limit) return make_error("模型素材超过限制。");
  return bytes;
}

Result<std::string> decode_base64_limited(std::string_view text, std::uint64_t limit) {
  // Refuses overlong text before any decoding memory is spent. The bound is rounded up to whole
  // groups of four: a limit of 4 bytes allows 8 characters, which can decode to 6 bytes, so the
  // decoded size is checked again below.
  if (text.size() > 4 * ((limit + 2) / 3)) return make_error("素材超过大小限制。");
  std::optional<std::string> bytes = base64_decode_strict(text);
  if (!bytes) return make_error("素材编码无效。");
  if (bytes->size() > limit) return make_error("素材超过大小限制。");
  return std::move(*bytes);
}

Status write_file_bytes(const fs::path& path, std::string_view bytes) {
  LUMIDRA_TRY(UniqueFd fd, open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  return write_fd_all(fd.get(), bytes);
}

std::optional<std::string> resolve_asset_image_path(const fs::path& root, std::string_view path) {
  std::error_code ec;
  // Resolves links and ".." first, so the containment test sees where the path really leads. The
  // file must exist, or the result is empty. The extension is then taken from the resolved name,
  // not from the given text, and is compared in lower case only.
  fs::path canonical = fs::canonical(fs::path(std::string(path)), ec);
  if (ec || !path_is_below(canonical, root) || !is_plain_file(canonical)) return std::nullopt;
  std::string ext = canonical.extension().string();
  if (ext != ".png" && ext != ".jpg" && ext != ".jpeg" && ext != ".webp") return std::nullopt;
  return path_text(canonical);
}

Status write_asset_record(const fs::path& path, const SavedAsset& record) {
  return config::atomic_write_json(path, record);
}

namespace {

std::uint64_t now_millis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 gives 0, the value that `open_asset_record` treats as no creation
  // time.
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

Status check_recipe(std::string_view recipe) {
  // The reader's own nesting limit is the 127 levels the recipe allows.
  if (recipe.size() > kRecipeMaxBytes || !json::parse_bytes(recipe).ok()) return make_error("模型配方无效。");
  return ok_status();
}

// What stands before the comma is not examined; the format is judged from the decoded bytes, and
// the image must also decode. The original bytes are returned without conversion, so a JPEG or
// WebP preview is stored unchanged under the name "preview.png".
Result<std::string> decode_preview(std::string_view data_url) {
  std::size_t comma = data_url.find(',');
  if (comma == std::string_view::npos) return make_error("预览图片无效。");
  LUMIDRA_TRY(std::string bytes, decode_base64_limited(data_url.substr(comma + 1), kPreviewMaxBytes));
  auto span = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  imaging::ImageFormat f = imaging::sniff_image_format(span);
  if ((f != imaging::ImageFormat::kPng && f != imaging::ImageFormat::kJpeg && f != imaging::ImageFormat::kWebp) ||
      !imaging::decode_image_bounded(span).ok())
    return make_error("预览图片无效。");
  return bytes;
}

// The files go into `folder`; the record names them in `named`, the folder
// they will be in (the same but for a staged model).
Result<Model3dAsset> write_model_files(const fs::path& folder, const fs::path& named, const std::string& id,
                                       ModelInputs& in, const std::optional<std::string>& preview,
                                       const RecordWriter& writer) {
  // Writes go to `folder`, but the paths put in the record use `named`. Mixing them up would leave
  // the record pointing into a hidden or staging folder that is later renamed.
  const fs::path glb_path = named / "model.glb";
  // Synced before the folder is renamed into place, so the name never shows a model the disk lost.
  if (!write_synced_new_file(folder / "model.glb", in.glb, 0644).ok()) return make_error("保存 GLB 失败。");
  // Swapping with an empty string releases the model's buffer, which `clear()` need not do. The
  // GLB can be up to 64 MiB, and nothing below needs it.
  std::string().swap(in.glb);
  std::string recipe_path;
  if (in.recipe) {
    if (!write_synced_new_file(folder / "recipe.model3d", *in.recipe, 0644).ok()) return make_error("保存模型配方失败。");
    recipe_path = path_text(named / "recipe.model3d");
  }
  std::string preview_path;
  if (preview) {
    if (!write_synced_new_file(folder / "preview.png", *preview, 0644).ok()) return make_error("保存预览失败。");
    preview_path = path_text(named / "preview.png");
  }
  SavedAsset record;
  record.id = id;
  record.name = std::string(utf8_prefix_chars(in.name, kNameMaxChars));
  record.localPath = path_text(glb_path);
  record.previewPath = preview_path;
  record.recipePath = recipe_path;
  // These checks must stay ahead of the moves below, which empty the inputs.
  LUMIDRA_CHECK(validate_asset_context(in.context));
  if (in.camera) LUMIDRA_CHECK(parse_model3d_view(*in.camera));
  record.createdAt = now_millis();
  record.context = std::move(in.context);
  record.camera = std::move(in.camera);
  // The record goes last, after the files it names, so a failure above leaves a folder without
  // "asset.json".
  LUMIDRA_CHECK(writer(folder / "asset.json", record));
  return record.asset();
}

}  // namespace

namespace {

// A model being saved straight into the library is assembled under this
// hidden name and renamed into place once whole: a save that ends half-way
// never shows as a model, and its leftovers are swept when the library is
// next written.
constexpr std::string_view kSavingPrefix = ".saving-model3d-";

Result<Model3dAsset> save_model_files(const fs::path& stage, const fs::path& root, ModelInputs in,
                                      const RecordWriter& writer, bool in_place) {
  // All checks on the inputs come before the first directory is made, so refused input creates
  // nothing on disk.
  LUMIDRA_CHECK(validate_asset_context(in.context));
  if (in.camera) LUMIDRA_CHECK(parse_model3d_view(*in.camera));
  LUMIDRA_CHECK(validate_glb(in.glb));
  if (in.recipe) LUMIDRA_CHECK(check_recipe(*in.recipe));
  std::optional<std::string> preview;
  if (in.preview) {
    LUMIDRA_TRY(std::string bytes, decode_preview(*in.preview));
    preview = std::move(bytes);
  }
  LUMIDRA_CHECK(config::ensure_safe_path(stage));
  const std::string id = new_uuid_v4_string();
  const std::string name = std::string(kModelFolderPrefix) + id;
  // A staged folder has its final "model3d-{id}" name from the start. An in-place one is first
  // ".saving-model3d-{id}", which lacks the final prefix and is recognised by the sweep below.
  const fs::path folder = stage / (in_place ? std::string(kSavingPrefix) + id : name);
  std::error_code ec;
  fs::create_directories(stage, ec);
  // The folder itself is made exclusively: whatever we remove on failure is ours.
  if (ec || ::mkdir(folder.c_str(), 0755) != 0) return make_error("无法创建模型目录。");
  Result<Model3dAsset> written = write_model_files(folder, root / name, id, in, preview, writer);
  // The fresh id names no folder yet; a plain rename also works where the file system lacks RENAME_NOREPLACE.
  if (written.ok() && in_place) {
    // Here `stage` and `root` are the same directory, so the rename moves nothing between file
    // systems. If it fails, `written` becomes an error and the cleanup below removes the hidden
    // folder. A failed directory sync is ignored, because the model already stands under its final
    // name.
    if (::rename(folder.c_str(), (root / name).c_str()) != 0) written = make_error("无法创建模型目录。");
    else (void)sync_directory(root);
  }
  if (!written.ok()) (void)remove_tree(folder);
  return written;
}

}  // namespace

// Best effort: errors end the sweep or skip an entry, and none is reported. A `root` that is
// itself a symbolic link is left alone because of `O_NOFOLLOW`. The open descriptor serves the age
// test, which looks entries up by name relative to it.
void sweep_model_saving_debris(const fs::path& root, std::chrono::system_clock::time_point older_than) {
  Result<UniqueFd> dir = open_fd(root, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir.ok()) return;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // Links are skipped before the directory test, which would follow them to their target.
    if (it->is_symlink(type_ec) || !it->is_directory(type_ec)) continue;
    const std::string name = it->path().filename().string();
    if (name.starts_with(kSavingPrefix) && changed_before(dir->get(), name.c_str(), older_than))
      (void)remove_tree(it->path());
  }
}

Result<Model3dAsset> save_model_staged(const fs::path& stage, const fs::path& root, ModelInputs in,
                                       const RecordWriter& writer) {
  return save_model_files(stage, root, std::move(in), writer, false);
}

Result<Model3dAsset> save_model_to_library(const fs::path& root, ModelInputs in, const RecordWriter& writer) {
  // Using the process's start as the limit spares saves still running in this process, since their
  // folders were made after it.
  sweep_model_saving_debris(root, process_start_time());
  return save_model_files(root, root, std::move(in), writer, true);
}

// Fails when the record or the GLB is missing, is a link, or breaks a rule. A missing recipe,
// preview or reference image does not fail it; the path is left empty or dropped. Nothing is
// written back, so the corrections exist only in the returned record.
Result<SavedAsset> open_asset_record(const fs::path& root, const fs::path& folder, std::string_view id) {
  const fs::path record_path = folder / "asset.json";
  const fs::path glb_path = folder / "model.glb";
  if (!is_plain_file(record_path) || !is_plain_file(glb_path)) return make_error(std::string(kRecordInvalidMessage));
  LUMIDRA_TRY(std::string bytes, read_model_file_bounded(record_path, kRecordMaxBytes));
  Result<SavedAsset> read = read_saved_asset(bytes);
  if (!read.ok()) return make_error(std::string(kRecordInvalidMessage));
  SavedAsset record = std::move(read).value();
  LUMIDRA_CHECK(validate_asset_context(record.context));
  if (record.camera) LUMIDRA_CHECK(parse_model3d_view(*record.camera));
  // Ties the record to the id the caller asked for, so a folder holding another model's record is
  // refused. The name limit matches the one that saving cuts to.
  if (record.id != id || utf8_char_count(record.name) > kNameMaxChars)
    return make_error(std::string(kRecordIdInvalidMessage));
  // The stored model and recipe paths are replaced by ones built from `folder`, so they stay right
  // if the folder has moved. The preview keeps its stored path, but only if that resolves to an
  // image inside `root`.
  record.localPath = path_text(glb_path);
  record.recipePath = is_plain_file(folder / "recipe.model3d") ? path_text(folder / "recipe.model3d") : std::string();
  record.previewPath = resolve_asset_image_path(root, record.previewPath).value_or("");
  if (record.context) {
    std::vector<std::string> kept;
    for (const std::string& p : record.context->referencePaths)
      if (auto resolved = resolve_asset_image_path(root, p)) kept.push_back(std::move(*resolved));
    record.context->referencePaths = std::move(kept);
  }
  // A record without a creation time takes the GLB's modification time in milliseconds: 12 s and
  // 345000000 ns give 12345. If that time is unreadable or before 1970, the value stays 0.
  if (record.createdAt == 0) {
    struct stat st {};
    if (::stat(glb_path.c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0)
      record.createdAt = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
  }
  return record;
}

}  // namespace lumidra::model3d
