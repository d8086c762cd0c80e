/*
 * Writes the final status of generation tasks into a project's canvas, once the workspace history
 * on disk confirms it. reconcile_project_tasks checks the offered evidence, takes the project
 * write lock, matches each item against the history, loads the document from the library or the
 * trash, and lets apply_task_evidence edit it in memory. Only a changed document is written, after
 * its index entry or trash record. The history comes through a cache of one file that keeps three
 * strings per record, while read_workspace_strict parses the whole workspace on each call.
 */
#include "projects/reconcile.h"

#include <sys/stat.h>

#include "common/io.h"
#include "common/whitespace.h"
#include "projects/file_cache.h"
#include "projects/index.h"
#include "projects/operations.h"
#include "projects/trash.h"
#include "workspace/workspace.h"

namespace lumidra::projects {
namespace fs = std::filesystem;
using json::field;

// The pointer argument only selects the overload and is not read. The table is built on the first
// call and shared afterwards.
const json::Table<LocalProjectTaskEvidence>& json_table(const LocalProjectTaskEvidence*) {
  static const json::Table<LocalProjectTaskEvidence> table("LocalProjectTaskEvidence", {
      field<&LocalProjectTaskEvidence::task_id>("taskId").required(),
      field<&LocalProjectTaskEvidence::status>("status").required(),
      field<&LocalProjectTaskEvidence::project_id>("projectId").required(),
  });
  return table;
}

namespace {

// What reconciliation reads of a history record.
struct HistoryOutcome {
  std::string project_id;
  // Compared with the evidence's task_id in history_holds.
  std::string source_task_id;
  std::string status;
};
using HistoryOutcomes = std::vector<HistoryOutcome>;

std::string strict_message(std::string_view what) { return "严格读取工作区失败：" + std::string(what); }

// The checks of the strict read on the name (no link, no folder, within the
// cap), with what lstat(2) said.
Status check_workspace_name(const fs::path& path, struct stat& st) {
  // Judges the name itself, so a link is refused even when it points at a good file. The cap is
  // inclusive: 32 << 20 is 33554432 bytes, which passes here, and one byte more does not.
  if (::lstat(path.c_str(), &st) != 0) return make_error(strict_message(last_system_error_text()));
  if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) return make_error(strict_message("工作区文件无效。"));
  if (static_cast<std::uint64_t>(st.st_size) > kWorkspaceStrictCap)
    return make_error(strict_message("工作区文件过大。"));
  return ok_status();
}

// The bytes of the strict read, with what fstat(2) said of them.
struct StrictBytes {
  std::string bytes;
  struct stat info {};
};

Result<StrictBytes> read_workspace_bytes(const fs::path& path) {
  // The checks on the name are repeated on the open descriptor: a file
  // swapped in since then is not followed, and no more than the cap is ever read.
  auto file = open_for_reading(path, AtName::refuse_link);
  if (!file.ok()) return make_error(strict_message(file.message()));
  if (!file->regular()) return make_error(strict_message("工作区文件无效。"));
  auto bytes = read_fd_to_end(file->fd.get(), kWorkspaceStrictCap, "工作区文件过大。");
  if (!bytes.ok()) return make_error(strict_message(bytes.message()));
  return StrictBytes{std::move(bytes).value(), file->info};
}

Result<workspace::WorkspaceData> parse_workspace_strict(std::string_view bytes) {
  Result<workspace::WorkspaceData> doc = workspace::read_bytes<workspace::WorkspaceData>(bytes);
  if (!doc.ok()) return make_error(strict_message(doc.message()));
  return doc;
}

// The outcomes of the strictly read workspace: an unchanged file is not
// parsed again (projects/file_cache.h). One file, whose outcomes take less
// memory than its bytes.
FileCache<HistoryOutcomes>& history_cache() {
  static FileCache<HistoryOutcomes> cache(1);
  return cache;
}

// read_workspace_strict, keeping only the history's outcomes.
Result<HistoryOutcomes> read_history_strict(const fs::path& path) {
  const std::string key = path.native();
  // Read before the file is looked at, so that whether its fingerprint is settled is judged
  // against a time no later than the read.
  const std::int64_t seen = cache_clock_ns();
  struct stat st {};
  LUMIDRA_CHECK(check_workspace_name(path, st));
  std::optional<FileCache<HistoryOutcomes>::Entry> known = history_cache().find(key);
  // The only way out without opening the file: the entry must be settled, the name a regular file
  // and the fingerprint equal. An entry that is not settled yet goes on to the read below.
  if (known && known->settled && S_ISREG(st.st_mode) && fingerprint_of(st) == known->file) return known->value;
  LUMIDRA_TRY(StrictBytes read, read_workspace_bytes(path));
  const FileFingerprint file = fingerprint_of(read.info);
  const std::size_t hash = cached_bytes_hash(read.bytes);
  // The fingerprint alone does not prove an unsettled entry, so the bytes are hashed too. When
  // both match, the parse is saved and the entry is offered for settling with the clock value
  // taken above.
  if (known && known->file == file && known->hash == hash) {
    history_cache().settle(key, file, seen);
    return known->value;
  }
  // A failed parse returns before put, so the error is not cached and the earlier entry stays as
  // it was.
  LUMIDRA_TRY(workspace::WorkspaceData ws, parse_workspace_strict(read.bytes));
  HistoryOutcomes outcomes;
  outcomes.reserve(ws.history.size());
  for (workspace::HistoryRecord& r : ws.history)
    outcomes.push_back({std::move(r.project_id), std::move(r.source_task_id), std::move(r.status)});
  history_cache().put(key, {file, hash, fingerprint_settled(file, seen), outcomes});
  return outcomes;
}

}  // namespace

void forget_cached_history() { history_cache().clear(); }

Result<workspace::WorkspaceData> read_workspace_strict(const fs::path& path) {
  struct stat st {};
  LUMIDRA_CHECK(check_workspace_name(path, st));
  LUMIDRA_TRY(StrictBytes read, read_workspace_bytes(path));
  return parse_workspace_strict(read.bytes);
}

namespace {

// Evidence of "succeeded" is met by a record saying "succeeded" or "done", evidence of "failed"
// only by "failed". The search goes on past a record with another outcome: with "failed" and then
// "done" kept for one task, evidence of either kind holds.
bool history_holds(const HistoryOutcomes& history, const LocalProjectTaskEvidence& item) {
  for (const HistoryOutcome& r : history) {
    if (r.project_id != item.project_id || r.source_task_id != item.task_id) continue;
    bool succeeded = r.status == "succeeded" || r.status == "done";
    if ((item.status == "succeeded" && succeeded) || (item.status == "failed" && r.status == "failed")) return true;
  }
  return false;
}

// Null stands for both a missing member and one that is not a string, so callers treat the two
// alike.
const json::Value* text_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v != nullptr && v->is_string() ? v : nullptr;
}

}  // namespace

// Follows each task link to its evidence and then to its node; a link that lacks either is passed
// over, and a canvas without both arrays is left alone. However many nodes change, the revision
// moves once: two nodes set at revision 7 give revision 8.
Result<bool> apply_task_evidence(ProjectDocument& doc, const std::vector<LocalProjectTaskEvidence>& evidence) {
  json::Value& canvas = doc.canvas;
  if (!canvas.is_object()) return false;
  const json::Value* links = canvas.find("taskLinks");
  json::Value* nodes = canvas.find("nodes");
  if (links == nullptr || !links->is_array() || nodes == nullptr || !nodes->is_array()) return false;
  bool changed = false;
  for (const json::Value& link : links->items()) {
    if (!link.is_object()) continue;
    const json::Value* task_id = text_member(link, "taskId");
    if (task_id == nullptr) continue;
    const LocalProjectTaskEvidence* item = nullptr;
    // The first item for a task wins; later ones with the same id are not looked at.
    for (const LocalProjectTaskEvidence& e : evidence) {
      if (e.task_id == task_id->as_string()) {
        item = &e;
        break;
      }
    }
    if (item == nullptr) continue;
    const json::Value* node_id = text_member(link, "nodeId");
    if (node_id == nullptr) continue;
    json::Value* node = nullptr;
    for (json::Value& n : nodes->items()) {
      if (!n.is_object()) continue;
      const json::Value* id = text_member(n, "id");
      if (id != nullptr && id->as_string() == node_id->as_string()) {
        node = &n;
        break;
      }
    }
    if (node == nullptr) continue;
    json::Value* data = node->find("data");
    if (data == nullptr || !data->is_object()) continue;
    const json::Value* data_task = text_member(*data, "taskId");
    // A node whose data names another task no longer shows this one's result, so it keeps its
    // status. A node that names no task is taken on the link's word.
    if (data_task != nullptr && data_task->as_string() != task_id->as_string()) continue;
    const json::Value* status = text_member(*data, "status");
    // Equal statuses do not count as a change, which is why applying the same evidence twice
    // writes nothing the second time.
    if (status != nullptr && status->as_string() == item->status) continue;
    data->set("status", json::Value(item->status));
    changed = true;
  }
  if (!changed) return false;
  // By now the statuses in `doc` are already set, so a caller must drop the document on an error,
  // as reconcile_project_tasks does.
  if (doc.revision == kRevisionMax) return make_error(std::string(kRevisionAtLimit));
  LUMIDRA_TRY(std::string now, project_timestamp_now());
  doc.revision += 1;
  doc.updated_at = std::move(now);
  return true;
}

Result<ProjectDocument> reconcile_project_tasks(const Library& lib, std::string_view id,
                                                std::uint64_t expected_revision,
                                                const std::vector<LocalProjectTaskEvidence>& evidence, bool trashed) {
  LUMIDRA_TRY(std::string canonical, parse_project_id(id));
  if (expected_revision == 0) return make_error("项目版本号无效。");
  for (const LocalProjectTaskEvidence& item : evidence) {
    // Compared with the canonical id, not with `id` as the caller spelled it.
    if (item.project_id != canonical) return make_error("任务终态证据项目归属不一致。");
    if (trim(item.task_id).empty()) return make_error("任务终态证据缺少 taskId。");
    if (item.status != "succeeded" && item.status != "failed")
      return make_error("任务终态证据只允许 succeeded 或 failed。");
  }
  // Held until return, so no other holder can change the document between the revision check and
  // the write.
  LUMIDRA_TRY(auto guard, project_write_lock().lock());
  // With no evidence the workspace is not read at all; the stored document comes back unchanged if
  // its revision matches.
  if (!evidence.empty()) {
    LUMIDRA_TRY(HistoryOutcomes history, read_history_strict(lib.workspace));
    for (const LocalProjectTaskEvidence& item : evidence)
      if (!history_holds(history, item)) return make_error("任务终态证据未在受管持久化历史中找到匹配记录。");
  }
  ProjectDocument doc;
  if (trashed) {
    LUMIDRA_TRY(TrashEntry entry, load_trash_entry(lib.root, canonical));
    doc = std::move(entry.document);
  } else {
    LUMIDRA_TRY(ProjectDocument loaded, load_project(lib.root, canonical));
    doc = std::move(loaded);
  }
  if (doc.revision != expected_revision) return make_error(revision_conflict(doc.revision, expected_revision, "协调"));
  LUMIDRA_TRY(bool changed, apply_task_evidence(doc, evidence));
  if (!changed) return doc;
  if (!trashed) {
    LUMIDRA_TRY(fs::path path, project_json_path(lib.root, canonical));
    LUMIDRA_TRY(ProjectIndex index, load_project_index(lib.root));
    remove_index_entry(index, canonical);
    index.projects.push_back(project_summary_of(doc));
    // The index goes first: should the document's write then fail, the stored revision is still
    // the expected one and the same call can be repeated.
    LUMIDRA_CHECK(save_project_index(lib, index));
    LUMIDRA_CHECK(save_project_document(lib, path, doc));
    return doc;
  }
  LUMIDRA_TRY(fs::path entry, trash_entry_dir(lib.root, canonical));
  LUMIDRA_TRY(std::optional<TrashRecord> record, read_trash_record(entry / "trash.json"));
  // load_trash_entry accepts an entry without a record, but a change needs one to carry the new
  // revision.
  if (!record) return make_error("回收站记录不存在。");
  record->revision = doc.revision;
  // Again the document is written last, so a failure in between leaves its old revision for a
  // retry. load_trash_entry does not compare the two revisions, so a record one ahead does not
  // block it.
  LUMIDRA_CHECK(save_trash_record(lib, entry / "trash.json", *record));
  LUMIDRA_CHECK(save_project_document(lib, entry / "project.json", doc));
  return doc;
}

}  // namespace lumidra::projects
