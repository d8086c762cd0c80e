#pragma once
// The project index, "index.json" of the library: a cache of the project
// folders with the active project and the legacy-canvas flag. The listing
// rebuilds it from the folders (scan_project_library) and never writes it;
// the operations that change the library load it, change it and save it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/atomic_store.h"
#include "json/record.h"
#include "json/value.h"
#include "projects/document.h"
#include "projects/library.h"

namespace lumidra::projects {

struct ProjectSummary {
  std::string id;
  std::string name;
  std::string created_at;
  std::string updated_at;
  std::uint64_t revision = 0;
};
const json::Table<ProjectSummary>& json_table(const ProjectSummary*);

struct ProjectProblem {
  std::string id;
  std::string name;
  std::string error;
};
const json::Table<ProjectProblem>& json_table(const ProjectProblem*);

struct ProjectIndex {
  std::uint32_t schema_version = 1;
  std::optional<std::string> active_project_id;
  bool legacy_workspace_migrated = false;
  std::vector<ProjectSummary> projects;
  std::vector<ProjectProblem> problems;  // only from a scan; never read or stored
};
const json::Table<ProjectIndex>& json_table(const ProjectIndex*);

inline constexpr std::uint64_t kIndexFileCap = 16u << 20;
inline constexpr std::uint64_t kIndexJsonCap = 4u << 20;

// The id of the project made from a legacy workspace canvas.
inline constexpr std::string_view kLegacyProjectId = "00000000-0000-4000-8000-000000000001";

std::string write_project_index(const ProjectIndex& index);

// The validated index, the empty one when none of the three files exists.
Result<ProjectIndex> load_project_index(const std::filesystem::path& root);
// The same with the fingerprint of "index.json" when it was read from that
// file itself (a writer that finds it unchanged knows it is sound).
struct IndexRead {
  ProjectIndex index;
  std::optional<FileFingerprint> file;
};
Result<IndexRead> load_project_index_read(const std::filesystem::path& root);

// The index rebuilt from the folders: every loadable project not barred by a
// deletion record, sorted; the others as problems. Writes nothing but the
// saved heads of the listed documents (projects/list_cache.h).
Result<ProjectIndex> scan_project_library(const std::filesystem::path& root, ProjectIndex index);

// The listing: the stored index loaded, then scanned. Writes no index and
// nothing of a project.
Result<ProjectIndex> list_local_projects(const std::filesystem::path& root);

// The atomic write of "index.json", without problems. `previous`, the file
// a load found there, spares reading it again for the backup step while it
// is unchanged. `later` takes the folder sync (FileSystem::write_record).
Status save_project_index(const Library& lib, const ProjectIndex& index,
                          std::optional<FileFingerprint> previous = std::nullopt, FolderSyncs* later = nullptr);

// save_project_index in two steps, for a save whose document is written
// meanwhile: prepare starts the index's temporary file on a thread of its
// own (FileSystem::prepare_record), commit puts it in place.
class PendingIndex {
 public:
  PendingIndex(PendingRecord record, ProjectIndex index, std::size_t text_hash)
      : record_(std::move(record)), index_(std::move(index)), text_hash_(text_hash) {}

 private:
  friend Status commit_project_index(const Library&, PendingIndex, std::optional<FileFingerprint>, FolderSyncs*);
  PendingRecord record_;
  ProjectIndex index_;  // as written
  std::size_t text_hash_;
};
Result<PendingIndex> prepare_project_index(const Library& lib, const ProjectIndex& index);
Status commit_project_index(const Library& lib, PendingIndex pending, std::optional<FileFingerprint> previous,
                            FolderSyncs* later = nullptr);

// Empties the process's cache of indexes and documents and forgets which
// saved heads it took (a restart, for benchmarks and tests).
void forget_cached_library_files();

ProjectSummary project_summary_of(const ProjectDocument& doc);
void remove_index_entry(ProjectIndex& index, std::string_view id);

// `updatedAt` descending by bytes, stable (creation, save, legacy load).
void sort_by_updated_at(std::vector<ProjectSummary>& projects);
// The index order: `updatedAt` descending, ties by id ascending, stable.
void sort_in_index_order(std::vector<ProjectSummary>& projects);

// A project with the given id, assembled as create_project assembles one,
// the index left as it is (the legacy canvas).
Result<ProjectDocument> create_project_in_place(const Library& lib, std::string_view id, std::string_view name,
                                                const json::Value& canvas);

}  // namespace lumidra::projects
