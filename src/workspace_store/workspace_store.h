#pragma once
// Loading and saving "workspace.json" with recovery from its sibling copies
// and a read-only fallback; the decisions rest on the recovery state.

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "config/atomic_store.h"
#include "workspace/records.h"
#include "workspace_store/recovery_state.h"

namespace lumidra::workspace_store {

using workspace::WorkspaceData;

inline constexpr std::string_view kRestoredWarning =
    "主工作区数据损坏或不完整，已从安全备份恢复；请检查画布与历史后继续。";
inline constexpr std::string_view kReadOnlyWarning =
    "本地工作区无法读取且备份不可用，已安全回退为只读界面；原文件未被覆盖，请恢复备份后重新读取。";
inline constexpr std::string_view kInitFailedPrefix = "本地工作区初始化失败，已停止保存：";

inline constexpr std::string_view kNotYetRead =
    "本地工作区尚未成功读取，已停止保存以保护原文件；请恢复备份后重新读取。";
inline constexpr std::string_view kCurrentUnreadable =
    "现有工作区无法读取，已停止覆盖；请先重新读取或恢复备份。";

// The whole file read as a workspace document; nothing when it cannot be
// opened, read or is refused (a link at the name is). No size cap. With
// `read_from`, a document comes with the fingerprint of the file it was read
// from.
std::optional<WorkspaceData> load_workspace_file(const std::filesystem::path& candidate,
                                                 FileFingerprint* read_from = nullptr);

// Runs after the recovery state is released, on every outcome (the
// load-time repairs hook in here); it must not fail the load.
using AfterLoad = std::function<void(WorkspaceData&)>;

// Never fails: a document, the restored one with a warning, or a seeded
// read-only substitute.
WorkspaceData get_workspace_data_blocking(const std::filesystem::path& workspace_file,
                                          WorkspaceRecoveryState& state,
                                          const AfterLoad& after_load = {});

// Where the time of one save went (for the benchmark).
struct SaveTimings {
  std::chrono::nanoseconds check{};  // reading and judging the current file
  config::AtomicWriteTimings write;  // serialising is in write.write_and_sync: it streams into the file
};

// Writes the document unless the file is known or found to be unreadable;
// keeps a damaged file as "json.recovery-{uuid}" after a restore.
Status save_workspace_data_blocking(const WorkspaceData& data,
                                    const std::filesystem::path& workspace_file,
                                    WorkspaceRecoveryState& state, SaveTimings* timings = nullptr);

}  // namespace lumidra::workspace_store
