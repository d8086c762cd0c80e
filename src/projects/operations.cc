#include "projects/operations.h"

#include <unistd.h>

#include <algorithm>
#include <future>
#include <optional>
#include <system_error>

#include "common/io.h"
#include "common/spare_threads.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "projects/file_cache.h"

namespace lumidra::projects {
namespace fs = std::filesystem;

namespace {

Status commit_new_project(const Library& lib, const fs::path& staging, const ProjectDocument& doc,
                          const ProjectIndex* index, const fs::path& target) {
  LUMIDRA_CHECK(create_skeleton_dirs(lib, staging));
  LUMIDRA_CHECK(save_project_document(lib, staging / "project.json", doc));
  if (index != nullptr) LUMIDRA_CHECK(save_project_index(lib, *index));
  if (Status moved = lib.fs->move_dir(staging, target); !moved.ok())
    return make_error("提交项目目录失败：" + moved.message());
  return ok_status();
}

// The folder is assembled under ".creating-<id>" and appears under its id in
// one rename, complete: a process ending on the way leaves only the staging
// folder, which the next start removes. The index, when given, is written
// before the rename.
Status assemble_project(const Library& lib, const ProjectDocument& doc, const ProjectIndex* index) {
  LUMIDRA_TRY(fs::path target, project_dir_path(lib.root, doc.id));
  if (exists_following_links(target)) return make_error("目标项目目录已存在，已拒绝覆盖。");
  const fs::path staging = lib.root / (std::string(kCreatingPrefix) + doc.id);
  if (Status made = lib.fs->make_dirs(lib.root); !made.ok()) return make_error("创建项目库失败：" + made.message());
  // Under the write lock no other creation of this id runs: a staging folder
  // of it is what a process that ended on the way left (the legacy id is the
  // one ever made twice).
  if (exists_following_links(staging)) (void)lib.fs->remove_tree(staging);
  if (Status made = lib.fs->make_dir(staging); !made.ok())
    return make_error("创建项目暂存目录失败：" + made.message());
  Status committed = commit_new_project(lib, staging, doc, index, target);
  if (!committed.ok()) (void)lib.fs->remove_tree(staging);
  return committed;
}

// The stored document with a new name (and canvas), one revision on; absent
// when the stored head it was built on, taken on trust, turned out not to
// hold: nothing was changed then, and it is tried again with a head read.
std::optional<Result<ProjectDocument>> change_project_with(const Library& lib, const std::string& canonical,
                                                           std::uint64_t expected_revision, std::string accepted,
                                                           std::optional<json::Value>& canvas, HeadCheck check) {
  // The new canvas is written out while the lock is taken and the stored
  // head read, and goes into the document's file piece by piece as it is
  // written. Its errors still come before those of the steps it overlaps.
  std::optional<CanvasText> canvas_text;
  if (canvas) canvas_text.emplace(*canvas);
  std::optional<NamedMutex::Guard> guard;
  // A save replaces the canvas, so the stored one is not needed: the head
  // (from the cache while the file is unchanged) serves the revision check.
  // A head this process wrote moments ago is taken on trust, and its file
  // read again beside the save's own writing; the save commits only if it
  // held.
  ProjectDocument doc;
  std::optional<FileFingerprint> stored_file;
  fs::path stored_path;
  std::optional<IndexRead> index_read;
  std::string now;
  std::future<bool> head_holds;
  auto read_stored = [&]() -> Status {
    LUMIDRA_TRY(NamedMutex::Guard locked, project_write_lock().lock());
    guard.emplace(std::move(locked));
    if (canvas) {
      LUMIDRA_TRY(ProjectHead head, load_project_head(lib.root, canonical, check));
      if (head.unchecked) head_holds = run_aside([head] { return project_head_holds(head); });
      doc = std::move(head.document);
      stored_file = head.file;
      stored_path = std::move(head.path);
    } else {
      LUMIDRA_TRY(ReadDocument read, load_project_read(lib.root, canonical));
      doc = std::move(read.document);
      stored_file = read.file;
    }
    if (doc.revision != expected_revision) return make_error(revision_conflict(doc.revision, expected_revision, "覆盖"));
    LUMIDRA_TRY(index_read, load_project_index_read(lib.root));
    LUMIDRA_TRY(now, project_timestamp_now());
    if (doc.revision == kRevisionMax) return make_error(std::string(kRevisionAtLimit));
    return ok_status();
  };
  auto head_held = [&] { return !head_holds.valid() || head_holds.get(); };
  if (Status stored = read_stored(); !stored.ok()) {
    if (!head_held()) return std::nullopt;
    if (canvas) LUMIDRA_CHECK(canvas_text->checked());
    return stored.error();
  }
  ProjectIndex& index = index_read->index;
  if (canvas) doc.schema_version = 1;
  doc.id = canonical;
  doc.name = std::move(accepted);
  doc.updated_at = std::move(now);
  doc.revision += 1;
  remove_index_entry(index, canonical);
  index.projects.push_back(project_summary_of(doc));
  sort_by_updated_at(index.projects);
  LUMIDRA_TRY(fs::path path, project_json_path(lib.root, canonical));
  // The index's temporary file is written and synced on a thread of its own
  // while this one writes the document's, taking the canvas's pieces as they
  // are made, so the disk works while the rest is written out. The index is
  // renamed into place first, as if the two writes ran one after the other,
  // and only once the canvas passed its checks; a failed index write
  // discards the document's file. Both folders are synced once both renames
  // are done, in one journal commit; a crash in between leaves one of the
  // states the listing heals from the documents.
  LUMIDRA_TRY(PendingIndex pending_index, prepare_project_index(lib, index));
  BytesHasher hasher;  // of the document's bytes, for the cache of heads
  const std::string prefix = canvas ? document_prefix(doc) : write_project_document(doc);
  auto produce = [&](ByteSink& file) -> Status {
    hasher.update(prefix);
    LUMIDRA_CHECK(file.put(prefix));
    if (!canvas) return ok_status();
    std::uint64_t written = 0;
    while (std::optional<std::string_view> piece = canvas_text->next()) {
      // Too large a canvas is refused below; its file is not finished.
      if ((written += piece->size()) > kCanvasCap) return make_error("canvas over its cap");
      hasher.update(*piece);
      LUMIDRA_CHECK(file.put(*piece));
    }
    hasher.update("}");
    return file.put("}");
  };
  PendingRecord document = lib.fs->prepare_record(path, produce, FileSystem::Run::here);
  if (canvas) LUMIDRA_CHECK(canvas_text->checked());
  if (!head_held()) return std::nullopt;
  FolderSyncs folder_syncs;
  // The index a save writes holds nothing the documents do not: should its
  // rename not reach the disk, the listing rebuilds it. Only the document's
  // folder is synced before the save answers.
  folder_syncs.skip((lib.root / "index.json").parent_path());
  LUMIDRA_CHECK(commit_project_index(lib, std::move(pending_index), index_read->file, &folder_syncs));
  Status committed = commit_project_document(lib, std::move(document), stored_file, &folder_syncs);
  folder_syncs.sync();
  LUMIDRA_CHECK(committed);
  if (!stored_path.empty()) remember_written_document(stored_path, hasher.digest(), doc);
  if (canvas) doc.canvas = std::move(*canvas);
  return doc;
}

Result<ProjectDocument> change_project(const Library& lib, std::string_view id, std::uint64_t expected_revision,
                                       std::string_view name, std::optional<json::Value> canvas) {
  LUMIDRA_TRY(std::string canonical, parse_project_id(id));
  LUMIDRA_TRY(std::string accepted, validate_project_name(name));
  if (canvas && !canvas->is_object()) return validate_project_canvas(*canvas).error();
  for (HeadCheck check : {HeadCheck::later, HeadCheck::now}) {
    if (auto changed = change_project_with(lib, canonical, expected_revision, accepted, canvas, check))
      return std::move(*changed);
  }
  return make_error(std::string(kNoSuchProject));  // not reached: a head read now always holds
}

}  // namespace

Result<ProjectDocument> create_project(const Library& lib, std::string_view name, const json::Value& canvas,
                                       std::string_view id) {
  LUMIDRA_TRY(std::string accepted, validate_project_name(name));
  LUMIDRA_CHECK(validate_project_canvas(canvas));
  LUMIDRA_TRY(std::string canonical, id.empty() ? Result<std::string>(new_uuid_v4_string()) : parse_project_id(id));
  LUMIDRA_TRY(auto guard, project_write_lock().lock());
  LUMIDRA_TRY(ProjectIndex index, load_project_index(lib.root));
  LUMIDRA_TRY(std::string now, project_timestamp_now());
  ProjectDocument doc{1, canonical, std::move(accepted), now, now, 1, canvas};
  remove_index_entry(index, canonical);
  index.projects.push_back(project_summary_of(doc));
  index.active_project_id = canonical;
  sort_by_updated_at(index.projects);
  LUMIDRA_CHECK(assemble_project(lib, doc, &index));
  return doc;
}

Result<ProjectDocument> create_project_in_place(const Library& lib, std::string_view id, std::string_view name,
                                                const json::Value& canvas) {
  LUMIDRA_TRY(std::string canonical, parse_project_id(id));
  LUMIDRA_CHECK(ensure_not_force_deleted(lib.root, canonical));
  LUMIDRA_TRY(std::string accepted, validate_project_name(name));
  LUMIDRA_CHECK(validate_project_canvas(canvas));
  LUMIDRA_TRY(std::string now, project_timestamp_now());
  ProjectDocument doc{1, canonical, std::move(accepted), now, now, 1, canvas};
  LUMIDRA_CHECK(assemble_project(lib, doc, nullptr));
  return doc;
}

Result<ProjectDocument> save_local_project(const Library& lib, std::string_view id, std::uint64_t expected_revision,
                                           std::string_view name, json::Value canvas) {
  return change_project(lib, id, expected_revision, name, std::move(canvas));
}

Result<ProjectDocument> rename_local_project(const Library& lib, std::string_view id,
                                             std::uint64_t expected_revision, std::string_view name) {
  return change_project(lib, id, expected_revision, name, std::nullopt);
}

Result<ProjectIndex> set_active_local_project(const Library& lib, std::string_view id) {
  LUMIDRA_TRY(std::string canonical, parse_project_id(id));
  LUMIDRA_TRY(auto guard, project_write_lock().lock());
  LUMIDRA_TRY(ProjectHead head, load_project_head(lib.root, canonical));
  LUMIDRA_TRY(IndexRead read, load_project_index_read(lib.root));
  ProjectIndex& index = read.index;
  bool listed = std::any_of(index.projects.begin(), index.projects.end(),
                            [&](const ProjectSummary& s) { return s.id == canonical; });
  if (!listed) index.projects.push_back(project_summary_of(head.document));
  index.active_project_id = canonical;
  LUMIDRA_CHECK(save_project_index(lib, index, read.file));
  return index;
}

Result<std::string> keep_project_copy(const Library& lib, std::string_view id, std::uint64_t revision) {
  LUMIDRA_TRY(std::string canonical, parse_project_id(id));
  LUMIDRA_TRY(auto guard, project_write_lock().lock());
  LUMIDRA_TRY(ProjectHead head, load_project_head(lib.root, canonical));
  if (head.document.revision != revision) return make_error(revision_conflict(head.document.revision, revision, "保留原文件"));
  const fs::path copy = head.path.parent_path() / ("project.r" + std::to_string(revision) + ".original.json");
  const std::string text = utf8_lossy(copy.native());
  if (exists_following_links(copy)) return text;  // this revision is kept already
  // Written whole under a name the library's start-up sweep knows, then moved to its own name.
  const fs::path temporary = with_json_extension(head.path, "json." + new_uuid_v4_string() + ".tmp");
  if (Status copied = copy_file_bytes(head.path, temporary); !copied.ok())
    return make_error("保留项目原文件失败：" + copied.message());
  if (std::error_code moved = rename_no_replace(temporary, copy)) {
    ::unlink(temporary.c_str());
    if (moved != std::errc::file_exists) return make_error("保留项目原文件失败：" + system_error_text(moved.value()));
  }
  return text;
}

}  // namespace lumidra::projects
