/*
 * Turns the canvas of an older workspace into one project with a fixed id, once per library. The
 * outer function runs the move under the project write lock and hands back only the message of a
 * failure. The index flag that ends the matter is saved as the last step, so a run that stops
 * earlier is taken up again by the next migrating load.
 */
#include "projects/legacy.h"

#include <unistd.h>

#include "config/atomic_store.h"
#include "projects/debris.h"
#include "projects/index.h"

namespace lumidra::projects {
namespace fs = std::filesystem;

namespace {

// Earlier versions made the legacy project's folders before its file, so a
// process ending between the two left a folder that barred the move for
// good. Only empty folders of that shape are removed.
void remove_empty_skeleton(const fs::path& dir) {
  // Children come before their parents, and the empty name at the end stands for the project
  // folder itself. rmdir(2) refuses a folder that still holds anything, so a file in any of them
  // survives, and its parents with it.
  for (const char* sub : {"assets/references", "assets/outputs", "assets", "thumbnails", "recovery", ""})
    (void)::rmdir((dir / sub).c_str());
}

Status migrate_legacy_canvas(const Library& lib, const std::optional<json::Value>& canvas, bool migrate) {
  LUMIDRA_TRY(auto guard, project_write_lock().lock());
  if (migrate) sweep_library_debris(lib, process_start_time());
  LUMIDRA_TRY(ProjectIndex loaded, load_project_index(lib.root));
  LUMIDRA_TRY(ProjectIndex index, scan_project_library(lib.root, std::move(loaded)));
  if (index.legacy_workspace_migrated || !migrate) return ok_status();
  LUMIDRA_TRY(bool barred, deletion_record_exists(lib.root, kLegacyProjectId));
  if (canvas && !canvas->is_null() && !barred) {
    LUMIDRA_CHECK(validate_project_canvas(*canvas));
    LUMIDRA_TRY(fs::path path, project_json_path(lib.root, kLegacyProjectId));
    // A project file can already be here when an earlier run created it but failed to save the
    // index. It is then loaded as it stands, not built again from the canvas.
    const bool stored = config::json_file_or_backup_exists(path);
    if (!stored) remove_empty_skeleton(path.parent_path());
    Result<ProjectDocument> doc = stored ? load_project(lib.root, kLegacyProjectId)
                                         : create_project_in_place(lib, kLegacyProjectId, "恢复的项目", *canvas);
    if (!doc.ok()) return doc.error();
    // The scan may have listed a stored project already; dropping that entry before the push keeps
    // one per id.
    remove_index_entry(index, kLegacyProjectId);
    index.projects.push_back(project_summary_of(*doc));
    if (!index.active_project_id) index.active_project_id = std::string(kLegacyProjectId);
  }
  // Set even when there was no canvas or a deletion record barred it, so a canvas turning up in a
  // later load is not moved.
  index.legacy_workspace_migrated = true;
  sort_by_updated_at(index.projects);
  return save_project_index(lib, index);
}

}  // namespace

std::optional<std::string> init_project_library(const Library& lib, const std::optional<json::Value>& canvas,
                                                bool migrate) {
  Status done = migrate_legacy_canvas(lib, canvas, migrate);
  if (done.ok()) return std::nullopt;
  return done.message();
}

}  // namespace lumidra::projects
