#pragma once
// The skill library: one JSON document ("skill-workspace.json" in the data
// directory) that the interface owns and saves whole. The shell checks only
// its outer shape and limits, keeps every other key as sent, and guards it
// with revisions: a save names the revision it was based on and advances it
// by one. A missing main file beside a backup, or a damaged main file, stops
// loads and saves alike; nothing here ever falls back to the backup.

#include <cstdint>
#include <filesystem>

#include "common/result.h"
#include "json/value.h"
#include "lib/command_table.h"

namespace lumidra::skill_workspace {

inline constexpr std::uint64_t kMaxFileBytes = 67'108'864;      // 64 MiB on disk
inline constexpr std::uint64_t kMaxCompactBytes = 16'777'216;   // 16 MiB as compact JSON
inline constexpr std::uint64_t kRevisionCeiling = 9'007'199'254'740'991;  // 2^53 - 1

inline constexpr std::string_view kConflictMessage =
    "SKILL_REVISION_CONFLICT：技能库已在另一处更新，请刷新后重试。";

// resolve_data_dir()/"skill-workspace.json".
std::filesystem::path skill_workspace_path();

// schemaVersion 1, revision 0 and three empty arrays.
json::Value empty_skill_workspace();

// The document's revision, or the first rule it breaks.
Result<std::uint64_t> check_skill_workspace(const json::Value& document);

// The stored document, the empty library when neither it nor its backup
// exists, or why it cannot be used.
Result<json::Value> read_skill_workspace_file(const std::filesystem::path& path);

Result<json::Value> load_skill_workspace_task(const std::filesystem::path& path);

// Stores `payload` as revision expected_revision + 1 when the stored document
// is at expected_revision; returns it as written.
Result<json::Value> save_skill_workspace_task(const std::filesystem::path& path, json::Value payload,
                                              std::uint64_t expected_revision);

void register_commands(lib::CommandTable& table);

}  // namespace lumidra::skill_workspace
