#pragma once
// What every workspace load does to the document it chose before it
// replies: the project library is initialised (an older workspace's canvas
// becomes a project once), missing thumbnails are filled, delivered results
// whose file moved are pointed at their delivered copies, and the history's
// result files are admitted to the web view's preview scope. Nothing here
// fails the load: the library's failure becomes a warning, the rest fails
// silently one item at a time. The changes reach "workspace.json" with the
// interface's next save.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "workspace/records.h"
#include "workspace_store/workspace_store.h"

namespace lumidra::workspace_store {

// The neighbours the repairs call; a service left empty skips its step.
struct LoadRepairServices {
  // The project library's step: the cause of a failure, or nothing. With
  // `migrate` false the library is only loaded and scanned.
  std::function<std::optional<std::string>(const std::optional<json::Value>& canvas, bool migrate)>
      init_project_library;
  // "data:image/jpeg;base64,…" of an image, or "" when it cannot be made.
  std::function<std::string(const std::filesystem::path& image)> thumbnail_data_url;
  // The folders thumbnails may be made from (the managed media roots).
  std::function<std::vector<std::filesystem::path>()> media_roots;
  // One path per source: the source when it exists, else the previewable
  // copy at the same position, else the source.
  std::function<std::vector<std::string>(const std::vector<std::string>& sources,
                                         const std::vector<std::string>& copies)>
      pick_result_paths;
  // Admits one result file to the preview scope; false when refused.
  std::function<bool(const std::filesystem::path& file)> authorize_result_preview;
};

inline constexpr std::string_view kLibraryInitFailedPrefix = "项目库初始化失败：";

void apply_load_repairs(WorkspaceData& doc, const LoadRepairServices& services);

// The repairs as the load's after-load step.
AfterLoad load_repairs(LoadRepairServices services);

}  // namespace lumidra::workspace_store
