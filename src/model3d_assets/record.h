#pragma once
// The white-model record: what "asset.json" holds, what the library commands
// return, and the two validators every writer and reader of it applies.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "json/record.h"
#include "json/value.h"

namespace lumidra::model3d {

inline constexpr std::string_view kContextInvalidMessage = "白模来源记录无效。";
inline constexpr std::string_view kViewInvalidMessage = "白模视图参数无效。";
inline constexpr std::size_t kNameMaxChars = 100;

struct Model3dAsset {
  std::string id;
  std::string name;
  std::string localPath;
  std::string previewPath;
  std::string recipePath;
};

struct AssetContext {
  std::optional<std::string> jobId;
  std::optional<std::string> modelId;
  std::optional<std::string> modelName;
  std::vector<std::string> referencePaths;
  std::optional<std::string> sourceAssetId;
  std::optional<std::string> surfaceQuality;
  std::optional<std::uint32_t> processingVersion;
  std::optional<bool> normalRepair;
};

struct SavedAsset {
  std::string id;
  std::string name;
  std::string localPath;
  std::string previewPath;
  std::string recipePath;
  std::uint64_t createdAt = 0;
  std::optional<AssetContext> context;
  std::optional<json::Value> camera;  // kept exactly as accepted

  Model3dAsset asset() const { return {id, name, localPath, previewPath, recipePath}; }
};

const json::Table<Model3dAsset>& json_table(const Model3dAsset*);
const json::Table<AssetContext>& json_table(const AssetContext*);
const json::Table<SavedAsset>& json_table(const SavedAsset*);

// Success, or "白模来源记录无效。". An absent context passes.
Status validate_asset_context(const std::optional<AssetContext>& context);
// Success, or "白模视图参数无效。".
Status parse_model3d_view(const json::Value& camera);

// A whole "asset.json": one object, then only whitespace; duplicates of the
// known members fail; the context admits only its eight member names.
Result<SavedAsset> read_saved_asset(std::string_view bytes);
std::string write_saved_asset(const SavedAsset& record);
// The `context` argument: null is absent; an object or the array of eight.
Result<std::optional<AssetContext>> read_asset_context(const json::Value& value);
// The JSON-value form of a context (portable bundles), all eight members.
json::Value asset_context_value(const AssetContext& context);
std::string model3d_asset_json(const Model3dAsset& asset);

// Any standard text form of a UUID, any version.
bool is_any_uuid_text(std::string_view text);

}  // namespace lumidra::model3d
