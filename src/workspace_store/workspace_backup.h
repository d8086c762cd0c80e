#pragma once
// Verified copies of "workspace.json" in the data directory's "backups"
// folder, taken before the interface replaces or deletes standards.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace lumidra::workspace_store {

inline constexpr std::string_view kBackupKindPreImport = "pre-import";
inline constexpr std::string_view kBackupKindPreDelete = "pre-delete";

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Copies the workspace file (or, when there is none, the empty document in
// its indented form) to "<data_dir>/backups/{kind}-{unix_ms}.json" and reads
// the copy back. Replies with the backup's path as text.
Result<std::string> write_workspace_backup(const std::filesystem::path& workspace_file,
                                           const std::filesystem::path& data_dir,
                                           std::string_view kind,
                                           const WallClock& clock = {});

// "{kind}-{ms}.json" for a time at or after 1970, else a message for
// "生成备份时间失败：{}".
Result<std::string> backup_file_name(std::string_view kind,
                                     std::chrono::system_clock::time_point now);

}  // namespace lumidra::workspace_store
