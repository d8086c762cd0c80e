#pragma once
// Deletion records: one file per force-deleted project id in the library's
// ".deleted" folder. A record bars its id for good; `cleanupPending` says
// whether files of the project may still be on disk.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "common/result.h"
#include "json/record.h"
#include "projects/library.h"

namespace lumidra::projects {

struct DeletionRecord {
  std::uint32_t schema_version = 1;
  std::string id;
  std::string deleted_at;
  bool cleanup_pending = true;
};
const json::Table<DeletionRecord>& json_table(const DeletionRecord*);

inline constexpr std::uint64_t kDeletionRecordFileCap = 16u << 20;
inline constexpr std::uint64_t kDeletionRecordJsonCap = 4u << 20;

// The ids with a record in <root>/.deleted, ascending, each once. With
// `pending_only`, only those whose record does not prove a finished clean-up
// (a damaged, foreign or missing record counts as unfinished).
Result<std::vector<std::string>> read_deletion_records(const std::filesystem::path& root, bool pending_only);

// The atomic write of one record.
Status save_deletion_record(const Library& lib, const std::filesystem::path& path, const DeletionRecord& record);

// Removes a trashed project for good, leaving no record: null, or the
// refusal of the trash loader, "项目仍有未完成任务，已拒绝永久删除。" or
// "永久删除项目失败；未删除的内容仍保留在回收站：{}".
Status delete_local_project_permanently(const Library& lib, std::string_view id);

struct ForceDeleteOutcome {
  std::string id;
  bool deleted = true;
  bool cleanup_pending = false;
  std::optional<std::string> error;  // every clean-up failure, joined by "；"
};
const json::Table<ForceDeleteOutcome>& json_table(const ForceDeleteOutcome*);

// Bars the id for good with a record first, then removes its folders in the
// library and the trash and its index entry. Fails only before the record
// is written; a clean-up that did not finish leaves the record pending.
Result<ForceDeleteOutcome> force_delete_local_project(const Library& lib, std::string_view id);

}  // namespace lumidra::projects
