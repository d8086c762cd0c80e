#pragma once
// The trash inside the library: ".trash/<id>" is a project folder moved
// there whole, with "trash.json" saying when. Moving in and out is one
// rename each way, so nothing is copied.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "json/record.h"
#include "projects/document.h"
#include "projects/library.h"

namespace lumidra::projects {

struct TrashRecord {
  std::uint32_t schema_version = 1;
  std::string id;
  std::string deleted_at;
  std::uint64_t revision = 0;
};
const json::Table<TrashRecord>& json_table(const TrashRecord*);

struct TrashedProjectSummary {
  std::string id;
  std::string name;
  std::string created_at;
  std::string updated_at;
  std::uint64_t revision = 0;
  std::string deleted_at;
};
const json::Table<TrashedProjectSummary>& json_table(const TrashedProjectSummary*);

inline constexpr std::uint64_t kTrashRecordFileCap = 16u << 20;
inline constexpr std::uint64_t kTrashRecordJsonCap = 4u << 20;

// <root>/.trash/<id>, once the id passed parse_project_id.
Result<std::filesystem::path> trash_entry_dir(const std::filesystem::path& root, std::string_view id);

Result<std::optional<TrashRecord>> read_trash_record(const std::filesystem::path& path);
Status save_trash_record(const Library& lib, const std::filesystem::path& path, const TrashRecord& record);

struct TrashEntry {
  ProjectDocument document;
  TrashedProjectSummary summary;
};
// One trashed project, checked: the entry and ".trash" itself must be real
// folders of this library. Takes no lock.
Result<TrashEntry> load_trash_entry(const std::filesystem::path& root, std::string_view id);

Result<std::vector<TrashedProjectSummary>> list_local_project_trash(const std::filesystem::path& root);
Result<ProjectDocument> get_trashed_local_project(const std::filesystem::path& root, std::string_view id);
Result<TrashedProjectSummary> trash_local_project(const Library& lib, std::string_view id,
                                                  std::uint64_t expected_revision);
Result<ProjectDocument> restore_local_project(const Library& lib, std::string_view id);

}  // namespace lumidra::projects
