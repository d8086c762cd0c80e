#pragma once
// Bringing the terminal outcome of a project's generation tasks into its
// canvas. The interface offers the outcomes as evidence; an item counts only
// when the history of "workspace.json", read strictly from disk, holds the
// same outcome, so a node is marked finished only for what is durably kept.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"
#include "json/record.h"
#include "projects/document.h"
#include "projects/library.h"
#include "workspace/records.h"

namespace lumidra::projects {

struct LocalProjectTaskEvidence {
  std::string task_id;
  std::string status;
  std::string project_id;
};
const json::Table<LocalProjectTaskEvidence>& json_table(const LocalProjectTaskEvidence*);

inline constexpr std::uint64_t kWorkspaceStrictCap = 32u << 20;

// "workspace.json" itself, no fall-back copy: at most 32 MiB, no link.
Result<workspace::WorkspaceData> read_workspace_strict(const std::filesystem::path& path);

// Empties the process's cache of history outcomes read from workspaces
// (cold reads in benchmarks).
void forget_cached_history();

// Sets the linked nodes' `data.status` from the evidence; whether anything
// changed (then the revision and `updatedAt` moved too), or a message.
Result<bool> apply_task_evidence(ProjectDocument& doc, const std::vector<LocalProjectTaskEvidence>& evidence);

// The reconciled document of a project in the library (`trashed` false) or
// in the trash. Writes only when something changed.
Result<ProjectDocument> reconcile_project_tasks(const Library& lib, std::string_view id,
                                                std::uint64_t expected_revision,
                                                const std::vector<LocalProjectTaskEvidence>& evidence, bool trashed);

}  // namespace lumidra::projects
