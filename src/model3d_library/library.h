#pragma once
// Reading and changing white models already in the library: one by id, the
// one made by a job, pages of 30 newest first, and the view and preview
// updates under the record lock.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/named_mutex.h"
#include "common/result.h"
#include "json/value.h"
#include "lib/command_table.h"
#include "model3d_assets/record.h"

namespace lumidra::model3d {

inline constexpr std::uint32_t kPageSize = 30;
inline constexpr std::uint32_t kMaxOffset = 10000;
inline constexpr std::size_t kScanLimit = 20000;

struct AssetDirEntry {
  std::filesystem::path dir;  // canonical
  std::string id;             // the folder name after "model3d-", as written
  std::filesystem::file_time_type modified{};
};

struct Model3dAssetPage {
  std::vector<SavedAsset> items;
  bool hasMore = false;
};
const json::Table<Model3dAssetPage>& json_table(const Model3dAssetPage*);

// The one lock of every record's read-modify-write ("白模记录锁定失败。").
NamedMutex& asset_record_lock();

// Runs inside the record lock, between the open and the write (tests).
using InsideLock = std::function<void()>;

Result<std::vector<AssetDirEntry>> scan_model_assets(const std::filesystem::path& root);
Result<std::filesystem::path> asset_dir_for_id(const std::filesystem::path& root, const std::string& id);

// `root` is the library root as given (resolve_data_dir()/"assets").
Result<SavedAsset> get_model3d_asset_task(const std::filesystem::path& root, const std::string& id);
Result<std::optional<SavedAsset>> find_model3d_asset_task(const std::filesystem::path& root,
                                                          const std::string& job_id);
Result<Model3dAssetPage> list_model3d_assets_task(const std::filesystem::path& root, std::uint32_t offset);
Status update_model3d_view_task(const std::filesystem::path& root, const std::string& id, const json::Value& camera,
                                const InsideLock& inside = {});
Result<Model3dAsset> update_model3d_asset_preview_task(const std::filesystem::path& root, const std::string& id,
                                                       const std::string& preview_path,
                                                       const InsideLock& inside = {});

void register_library_commands(lib::CommandTable& table);

}  // namespace lumidra::model3d
