#pragma once
// Deletion records: one file per force-deleted project id in the library's
// ".deleted" folder. A record bars its id for good; `cleanupPending` says
// whether files of the project may still be on disk.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"
#include "json/record.h"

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

}  // namespace lumidra::projects
