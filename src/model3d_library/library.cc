/*
 * Finds saved white models on disk and reads or rewrites the record kept in each model's folder.
 * Fetching by id goes straight to one folder, while finding by job and listing scan the library
 * first and then open the records in scan order, passing over those that fail to open. The view
 * and preview updates share rewrite_record, which does its whole read, change and write under one
 * lock. Paths are made canonical before they are compared, and the command handlers run the tasks
 * through ctx.blocking.
 */
#include "model3d_library/library.h"

#include <sys/stat.h>

#include <algorithm>

#include "common/paths.h"
#include "common/uuid.h"
#include "model3d_assets/asset_commands.h"
#include "model3d_assets/store.h"

namespace lumidra::model3d {
namespace fs = std::filesystem;

// The pointer parameter only selects the overload by type and is never read. The table is built on
// the first call and reused afterwards.
const json::Table<Model3dAssetPage>& json_table(const Model3dAssetPage*) {
  static const json::Table<Model3dAssetPage> table("Model3dAssetPage", {
      json::field<&Model3dAssetPage::items>("items"),
      json::field<&Model3dAssetPage::hasMore>("hasMore"),
  });
  return table;
}

// A function-local static is initialised once, even when threads race for the first call. The lock
// is shared by all models, so updates to two different models also wait for each other.
NamedMutex& asset_record_lock() {
  static NamedMutex lock("白模记录锁定失败。");
  return lock;
}

namespace {

// Used where a model is expected to exist, so a missing library is an error. The resolved path
// also matters later, since other canonical paths are compared with it.
Result<fs::path> strict_root(const fs::path& root) {
  std::error_code ec;
  fs::path c = fs::canonical(root, ec);
  if (ec) return make_error("素材目录不存在。");
  return c;
}

// nullopt: no library yet, which find and list answer as empty.
Result<std::optional<fs::path>> lenient_root(const fs::path& root) {
  struct stat st {};
  // Any failure of stat counts as having no library. Only a root that stat can reach but canonical
  // cannot resolve becomes an error.
  if (::stat(root.c_str(), &st) != 0) return std::optional<fs::path>{};
  std::error_code ec;
  fs::path c = fs::canonical(root, ec);
  if (ec) return make_error("无法读取白模目录。");
  return std::optional<fs::path>(std::move(c));
}

// Reduces the accepted spellings of a UUID to one. Folder names and job ids are matched as plain
// strings, so a different spelling of the same id would otherwise find nothing.
std::optional<std::string> canonical_id(const std::string& text) {
  std::optional<Uuid> u = Uuid::parse(text);
  if (!u) return std::nullopt;
  return u->to_string();
}

}  // namespace

// Returns the folders that look like models, without opening their records. The root must already
// be canonical, because each resolved folder is tested for lying below it.
Result<std::vector<AssetDirEntry>> scan_model_assets(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return make_error("无法读取白模目录。");
  std::vector<AssetDirEntry> out;
  std::size_t examined = 0;
  // The limit counts every entry looked at, not just the models. Entries beyond it are left out
  // without an error.
  for (; it != fs::directory_iterator() && examined < kScanLimit; it.increment(ec), ++examined) {
    if (ec) break;
    const fs::directory_entry& e = *it;
    std::error_code tec;
    // is_directory follows links, so the second test is what excludes a link to a directory. A
    // separate error code keeps a problem with one entry from ending the iteration.
    if (!e.is_directory(tec) || e.is_symlink(tec)) continue;
    const std::string name = path_text(e.path().filename());
    if (name.size() < 8 || !name.starts_with(kModelFolderPrefix)) continue;
    std::string id = name.substr(kModelFolderPrefix.size());
    if (!Uuid::parse(id)) continue;
    std::error_code cec;
    fs::path dir = fs::canonical(e.path(), cec);
    // Unlike the other tests, which skip one folder, a folder that cannot be resolved fails the
    // whole scan.
    if (cec) return make_error("无法读取白模目录。");
    if (!path_is_below(dir, root)) continue;
    const fs::path glb = dir / "model.glb";
    if (!is_plain_file(glb)) continue;
    std::error_code mec;
    fs::file_time_type modified = fs::last_write_time(glb, mec);
    // A model whose time cannot be read gets the 1970 epoch and so sorts behind those with a
    // current date, instead of being dropped.
    if (mec) modified = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
    out.push_back({std::move(dir), std::move(id), modified});
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if it were
  // done. This test is what tells a broken read from a complete one.
  if (ec) return make_error("无法读取白模目录。");
  // Newest first, with equal times ordered by descending id. Directory order is unspecified, so
  // without the second key models with the same time could change places between two page
  // requests.
  std::stable_sort(out.begin(), out.end(), [](const AssetDirEntry& a, const AssetDirEntry& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.id > b.id;
  });
  return out;
}

// Joins the id into the path as it is, so callers must pass one that has already been validated.
Result<fs::path> asset_dir_for_id(const fs::path& root, const std::string& id) {
  fs::path dir = root / (std::string(kModelFolderPrefix) + id);
  struct stat st {};
  // lstat does not follow links, so a link in place of the folder is refused even when it points
  // to a directory.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return make_error("本地白模目录无效。");
  return dir;
}

Result<SavedAsset> get_model3d_asset_task(const fs::path& root, const std::string& id) {
  LUMIDRA_TRY(fs::path croot, strict_root(root));
  LUMIDRA_TRY(fs::path dir, asset_dir_for_id(croot, id));
  return open_asset_record(croot, dir, id);
}

// The job id is compared as an exact string and has to be in normal form. The scan is newest
// first, so when several models carry the same job id the newest is returned.
Result<std::optional<SavedAsset>> find_model3d_asset_task(const fs::path& root, const std::string& job_id) {
  LUMIDRA_TRY(std::optional<fs::path> croot, lenient_root(root));
  if (!croot) return std::optional<SavedAsset>{};
  LUMIDRA_TRY(std::vector<AssetDirEntry> entries, scan_model_assets(*croot));
  for (const AssetDirEntry& e : entries) {
    Result<SavedAsset> r = open_asset_record(*croot, e.dir, e.id);
    // Records that cannot be opened, or that have no context, are passed over and do not fail the
    // search.
    if (r.ok() && r->context && r->context->jobId == job_id) return std::optional<SavedAsset>(std::move(r).value());
  }
  return std::optional<SavedAsset>{};
}

// Scans again on every call, so a page reflects the folders present at that moment.
Result<Model3dAssetPage> list_model3d_assets_task(const fs::path& root, std::uint32_t offset) {
  if (offset > kMaxOffset) return make_error("本地白模分页超出范围。");
  LUMIDRA_TRY(std::optional<fs::path> croot, lenient_root(root));
  Model3dAssetPage page;
  if (!croot) return page;
  LUMIDRA_TRY(std::vector<AssetDirEntry> entries, scan_model_assets(*croot));
  // The offset counts folders, not readable records. A record that fails to open leaves its page
  // short, so the next page starts 30 further on, not at the number of items received.
  for (std::size_t i = offset; i < entries.size() && i < std::size_t{offset} + kPageSize; ++i) {
    Result<SavedAsset> r = open_asset_record(*croot, entries[i].dir, entries[i].id);
    if (r.ok()) page.items.push_back(std::move(r).value());
  }
  // With 65 folders, offset 30 gives 65 > 60 and there is more; offset 60 gives 65 > 90 and the
  // page with the last five ends the list.
  page.hasMore = entries.size() > std::size_t{offset} + kPageSize;
  return page;
}

namespace {

// Open, change, write back under the record lock; the lock breaks only when
// something unexpected escapes from inside it.
Result<SavedAsset> rewrite_record(const fs::path& croot, const std::string& id,
                                  const std::function<void(SavedAsset&)>& change, const InsideLock& inside) {
  // The record is read only after the lock is taken. Reading it earlier would let a view update
  // and a preview update each write back a copy without the other's change.
  LUMIDRA_TRY(NamedMutex::Guard guard, asset_record_lock().lock());
  LUMIDRA_TRY(fs::path dir, asset_dir_for_id(croot, id));
  LUMIDRA_TRY(SavedAsset record, open_asset_record(croot, dir, id));
  // Changes the copy in memory only. The file is first touched by the write below, so a failure
  // before that leaves the stored record as it was.
  change(record);
  if (inside) inside();
  LUMIDRA_CHECK(write_asset_record(dir / "asset.json", record));
  return record;
}

}  // namespace

// Stores the camera as given. The command handler checks its shape beforehand, so any other caller
// has to do the same.
Status update_model3d_view_task(const fs::path& root, const std::string& id, const json::Value& camera,
                                const InsideLock& inside) {
  LUMIDRA_TRY(fs::path croot, strict_root(root));
  LUMIDRA_TRY(SavedAsset ignored,
              rewrite_record(croot, id, [&](SavedAsset& r) { r.camera = camera; }, inside));
  (void)ignored;
  return ok_status();
}

Result<Model3dAsset> update_model3d_asset_preview_task(const fs::path& root, const std::string& id_text,
                                                       const std::string& preview_path, const InsideLock& inside) {
  // Normalises the id itself, unlike the view update, which expects it in normal form.
  std::optional<std::string> id = canonical_id(id_text);
  if (!id) return make_error("白模编号无效。");
  LUMIDRA_TRY(fs::path croot, strict_root(root));
  std::error_code ec;
  // Links and ".." are resolved first, so the tests below look at the real file. That resolved
  // path is also the one stored.
  fs::path preview = fs::canonical(fs::path(preview_path), ec);
  if (ec) return make_error("预览图片不存在。");
  // The extension is compared with case, so a file ending in ".PNG" is refused.
  if (!path_is_below(preview, croot) || !is_plain_file(preview) || preview.extension() != ".png")
    return make_error("仅允许使用已保存的白模预览。");
  LUMIDRA_TRY(SavedAsset record,
              rewrite_record(croot, *id, [&](SavedAsset& r) { r.previewPath = path_text(preview); }, inside));
  return record.asset();
}

void register_library_commands(lib::CommandTable& table) {
  using namespace lib::args;
  table.add({"get_model3d_asset", lib::Mode::worker, "读取白模记录失败。"},
            [](lib::CallContext& ctx, std::string id) -> Result<SavedAsset> {
              std::optional<std::string> canonical = canonical_id(id);
              if (!canonical) return make_error("白模编号无效。");
              // The closure captures local variables by reference, which works because the handler
              // returns the result of ctx.blocking and its locals live until then. Ids are
              // normalised before this point, so a malformed one is refused without touching the
              // disk.
              return ctx.blocking([&] { return get_model3d_asset_task(library_root(), *canonical); });
            },
            arg<std::string>("id"));
  table.add({"find_model3d_asset", lib::Mode::worker, "查询本地白模失败。"},
            [](lib::CallContext& ctx, std::string job_id) -> Result<std::optional<SavedAsset>> {
              // Job ids need the same normalising, because the search compares them with the
              // stored text exactly.
              std::optional<std::string> canonical = canonical_id(job_id);
              if (!canonical) return make_error("建模任务编号无效。");
              return ctx.blocking([&] { return find_model3d_asset_task(library_root(), *canonical); });
            },
            arg<std::string>("jobId"));
  table.add({"list_model3d_assets", lib::Mode::worker, "读取本地白模记录失败。"},
            [](lib::CallContext& ctx, std::uint32_t offset) {
              return ctx.blocking([&] { return list_model3d_assets_task(library_root(), offset); });
            },
            arg<std::uint32_t>("offset"));
  table.add({"update_model3d_view", lib::Mode::worker, "保存白模视图失败。"},
            [](lib::CallContext& ctx, std::string id, json::Value camera) -> Status {
              // The camera is checked before the id, so when both are wrong the camera's message
              // is the one shown.
              LUMIDRA_CHECK(parse_model3d_view(camera));
              std::optional<std::string> canonical = canonical_id(id);
              if (!canonical) return make_error("白模编号无效。");
              return ctx.blocking([&] { return update_model3d_view_task(library_root(), *canonical, camera); });
            },
            arg<std::string>("id"), arg<json::Value>("camera"));
  table.add({"update_model3d_asset_preview", lib::Mode::worker, "保存白模预览记录失败。"},
            [](lib::CallContext& ctx, std::string id, std::string preview_path) {
              return ctx.blocking(
                  [&] { return update_model3d_asset_preview_task(library_root(), id, preview_path); });
            },
            arg<std::string>("id"), arg<std::string>("previewPath"));
}

}  // namespace lumidra::model3d
