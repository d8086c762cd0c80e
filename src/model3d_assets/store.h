#pragma once
// The white-model library: one folder "model3d-{id}" per model inside the
// data directory's "assets", holding "model.glb", "asset.json" and, when
// given, "recipe.model3d" and "preview.png"; and the small bounded file
// operations the white-model commands share.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "json/value.h"
#include "model3d_assets/record.h"

namespace lumidra::model3d {

inline constexpr std::uint64_t kRecordMaxBytes = 32768;
inline constexpr std::uint64_t kModelMaxBytes = 67108864;
inline constexpr std::uint64_t kRecipeMaxBytes = 2097152;
inline constexpr std::uint64_t kPreviewMaxBytes = 8388608;
inline constexpr std::string_view kModelFolderPrefix = "model3d-";
inline constexpr std::string_view kRecordInvalidMessage = "本地白模记录无效。";
inline constexpr std::string_view kRecordIdInvalidMessage = "本地白模编号无效。";

// A path as text: a lossy UTF-8 reading of its bytes.
std::string path_text(const std::filesystem::path& p);

// The path's own metadata (links not followed) says a regular file.
bool is_plain_file(const std::filesystem::path& path);
Result<std::string> read_model_file_bounded(const std::filesystem::path& path, std::uint64_t limit);
Result<std::string> decode_base64_limited(std::string_view text, std::uint64_t limit);
// A plain (not atomic) create-or-truncate write.
Status write_file_bytes(const std::filesystem::path& path, std::string_view bytes);

// The canonical text of an image (png, jpg, jpeg, webp) inside `root`, which
// must itself be canonical.
std::optional<std::string> resolve_asset_image_path(const std::filesystem::path& root, std::string_view path);

struct ModelInputs {
  std::string name;
  std::string glb;
  std::optional<std::string> recipe;
  std::optional<std::string> preview;  // a data URL
  std::optional<AssetContext> context;
  std::optional<json::Value> camera;
};

// How "asset.json" reaches the disk; tests put a failing writer in its place.
using RecordWriter = std::function<Status(const std::filesystem::path&, const SavedAsset&)>;
Status write_asset_record(const std::filesystem::path& path, const SavedAsset& record);

Result<Model3dAsset> save_model_to_library(const std::filesystem::path& root, ModelInputs inputs,
                                           const RecordWriter& writer = write_asset_record);
// The same, with the model's folder made in `stage` to be moved into `root`
// later under the same name; the record names its files as they will be there.
Result<Model3dAsset> save_model_staged(const std::filesystem::path& stage, const std::filesystem::path& root,
                                       ModelInputs inputs, const RecordWriter& writer = write_asset_record);
// Removes what saves into `root` that ended half-way left (their hidden
// folders) when changed before `older_than`; save_model_to_library does it
// with the process's start.
void sweep_model_saving_debris(const std::filesystem::path& root, std::chrono::system_clock::time_point older_than);
Result<SavedAsset> open_asset_record(const std::filesystem::path& root, const std::filesystem::path& folder,
                                     std::string_view id);

}  // namespace lumidra::model3d
