/*
 * Moves projects into the library's trash folder and back, and lists and reads what lies there.
 * Trashing and restoring run under the project write lock, move the folder first and then save the
 * index, and move the folder back when a write they depend on fails. load_trash_entry is the gate
 * that listing, reading and restoring go through, and trashing ends with it as well: it checks
 * where the folders really lie before it reads the document and its record. Listing and reading
 * take no lock.
 */
#include "projects/trash.h"

#include <sys/stat.h>

#include <algorithm>

#include "common/io.h"
#include "common/utf8.h"
#include "config/atomic_store.h"
#include "projects/index.h"

namespace lumidra::projects {
namespace fs = std::filesystem;
using json::field;

// Only `revision` may be missing, so a record without it still reads; load_trash_entry does not
// look at it.
const json::Table<TrashRecord>& json_table(const TrashRecord*) {
  static const json::Table<TrashRecord> table("TrashRecord", {
      field<&TrashRecord::schema_version>("schemaVersion").required(),
      field<&TrashRecord::id>("id").required(),
      field<&TrashRecord::deleted_at>("deletedAt").required(),
      field<&TrashRecord::revision>("revision"),
  });
  return table;
}

const json::Table<TrashedProjectSummary>& json_table(const TrashedProjectSummary*) {
  static const json::Table<TrashedProjectSummary> table("TrashedProjectSummary", {
      field<&TrashedProjectSummary::id>("id").required(),
      field<&TrashedProjectSummary::name>("name").required(),
      field<&TrashedProjectSummary::created_at>("createdAt").required(),
      field<&TrashedProjectSummary::updated_at>("updatedAt").required(),
      field<&TrashedProjectSummary::revision>("revision").required(),
      field<&TrashedProjectSummary::deleted_at>("deletedAt").required(),
  });
  return table;
}

namespace {

// "absent" means that nothing has the name, "unknown" that lstat failed for another reason, such
// as a refused permission.
enum class Kind { absent, directory, other, unknown };

// What lstat(2) says, links not followed (a link is "other").
Kind kind_without_following(const fs::path& p, int* error = nullptr) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    // Set only when lstat fails, so callers use it just for the absent and unknown kinds.
    if (error != nullptr) *error = errno;
    return errno == ENOENT || errno == ENOTDIR ? Kind::absent : Kind::unknown;
  }
  return S_ISDIR(st.st_mode) ? Kind::directory : Kind::other;
}

// Compares text only, so both paths must be canonical. With the root "/d/projects",
// "/d/projects/.trash" passes and "/d/other/.trash" does not. The relative-path test rules out
// "/", whose parent_path is "/" again and which would otherwise count as its own child.
bool parent_is(const fs::path& real, const fs::path& real_parent) {
  return real.has_parent_path() && real.has_relative_path() && real.parent_path() == real_parent;
}

// fs::canonical needs the path to exist, so a folder that vanished since the earlier check ends
// here with `message`.
Result<fs::path> canonical_or(const fs::path& p, std::string_view message) {
  std::error_code ec;
  fs::path real = fs::canonical(p, ec);
  if (ec) return make_error(std::string(message));
  return real;
}

// `back` and `stuck` tell the user where the project's folder is now, and `cause` is the error
// that made the undo necessary.
std::string moved_back_or_not(bool moved_back, std::string_view back, std::string_view stuck,
                              const std::string& cause) {
  return std::string(moved_back ? back : stuck) + cause;
}

}  // namespace

// Only builds the path from the canonical id; whether the folder exists is for the caller to
// check.
Result<fs::path> trash_entry_dir(const fs::path& root, std::string_view id) {
  LUMIDRA_TRY(std::string canonical, parse_project_id(id));
  return trash_dir(root) / canonical;
}

// An empty optional is left for the caller to judge: load_trash_entry goes on without a record,
// reconcile_project_tasks refuses.
Result<std::optional<TrashRecord>> read_trash_record(const fs::path& path) {
  return config::read_json_guarded<TrashRecord>(path, "回收站记录", kTrashRecordFileCap, kTrashRecordJsonCap);
}

Status save_trash_record(const Library& lib, const fs::path& path, const TrashRecord& record) {
  return lib.fs->write_record(path, json::write(record), &config::JsonCodec<TrashRecord>::is_sound, {});
}

// Checks run from the outside in: the id, the two folders by name, their real places, the
// document, then the record. The document is required and the record is not.
Result<TrashEntry> load_trash_entry(const fs::path& root, std::string_view id) {
  LUMIDRA_TRY(std::string canonical, parse_project_id(id));
  LUMIDRA_CHECK(ensure_not_force_deleted(root, canonical));
  const fs::path trash = trash_dir(root);
  LUMIDRA_TRY(fs::path entry, trash_entry_dir(root, canonical));
  // ".trash" itself must be a folder of this library: through a link, a
  // restore would pull in a folder from elsewhere and a permanent deletion
  // would remove one.
  switch (kind_without_following(trash)) {
    case Kind::directory: break;
    case Kind::other: return make_error("项目回收站目录无效。");
    default: return make_error("回收站中没有这个项目。");
  }
  switch (kind_without_following(entry)) {
    case Kind::directory: break;
    case Kind::other: return make_error("回收站项目目录无效。");
    default: return make_error("回收站中没有这个项目。");
  }
  LUMIDRA_TRY(fs::path real_trash, canonical_or(trash, "无法验证项目回收站目录。"));
  LUMIDRA_TRY(fs::path real_entry, canonical_or(entry, "无法验证回收站项目目录。"));
  LUMIDRA_TRY(fs::path real_root, canonical_or(root, "无法验证项目库目录。"));
  // The checks above show that neither folder is itself a link; this one shows that each lies
  // directly in its real parent. The root is made canonical too, so a library reached through a
  // link still passes.
  if (!parent_is(real_trash, real_root) || !parent_is(real_entry, real_trash))
    return make_error("回收站项目目录越界，已拒绝访问。");

  LUMIDRA_TRY(std::optional<ReadDocument> read, read_project_document(real_entry / "project.json", "回收站项目文件"));
  if (!read) return make_error("回收站项目文件不存在。");
  LUMIDRA_CHECK(validate_project_document(read->document, canonical, read->compact_size));
  std::optional<ProjectDocument> doc = std::move(read->document);

  LUMIDRA_TRY(std::optional<TrashRecord> record, read_trash_record(real_entry / "trash.json"));
  // Stands in for the deletion time when there is no record, as when a process ended between the
  // move to the trash and the writing of "trash.json".
  std::string deleted_at = doc->updated_at;
  if (record) {
    if (record->schema_version != 1) return make_error("回收站记录与项目不匹配。");
    LUMIDRA_TRY(std::string record_id, parse_project_id(record->id));
    // The record's id is brought to canonical form first, so a different spelling of the same id
    // is no mismatch.
    if (record_id != canonical) return make_error("回收站记录与项目不匹配。");
    LUMIDRA_CHECK(validate_project_time(record->deleted_at));
    deleted_at = record->deleted_at;
  }
  // Copies its fields from the document, so it has to be built before the document is moved out
  // below.
  TrashedProjectSummary summary{doc->id, doc->name, doc->created_at, doc->updated_at, doc->revision,
                                std::move(deleted_at)};
  return TrashEntry{std::move(*doc), std::move(summary)};
}

Result<std::vector<TrashedProjectSummary>> list_local_project_trash(const fs::path& root) {
  const fs::path trash = trash_dir(root);
  std::vector<TrashedProjectSummary> rows;
  // A library that has no trash folder yet has an empty trash, which is not an error.
  if (!exists_following_links(trash)) return rows;
  int error = 0;
  switch (kind_without_following(trash, &error)) {
    case Kind::directory: break;
    case Kind::other: return make_error("项目回收站目录无效。");
    default: return make_error("读取项目回收站失败：" + system_error_text(error));
  }
  std::error_code ec;
  fs::directory_iterator it(trash, ec);
  if (ec) return make_error("读取项目回收站失败：" + system_error_text(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    fs::file_status st = it->symlink_status(type_ec);
    // The entry's own type counts, so a link to a folder is skipped, as are plain files and,
    // below, names that are not project ids.
    if (type_ec || !fs::is_directory(st)) continue;
    std::string name = utf8_lossy(it->path().filename().native());
    if (!parse_project_id(name).ok()) continue;
    LUMIDRA_TRY(bool deleted, deletion_record_exists(root, name));
    // Passed over before load_trash_entry is called, because an error from there ends the whole
    // listing.
    if (deleted) continue;
    LUMIDRA_TRY(TrashEntry entry, load_trash_entry(root, name));
    rows.push_back(std::move(entry.summary));
  }
  // A failed increment turns the iterator into the end one, so the loop stops as if it were done
  // and the error has to be looked for here.
  if (ec) return make_error("读取回收站项目失败：" + system_error_text(ec.value()));
  // Latest deletion first, compared as text, with ties by ascending id: times 2, 1, 1 for the ids
  // b, c, a come out as b, a, c.
  std::stable_sort(rows.begin(), rows.end(), [](const TrashedProjectSummary& a, const TrashedProjectSummary& b) {
    if (a.deleted_at != b.deleted_at) return a.deleted_at > b.deleted_at;
    return a.id < b.id;
  });
  return rows;
}

Result<ProjectDocument> get_trashed_local_project(const fs::path& root, std::string_view id) {
  LUMIDRA_TRY(TrashEntry entry, load_trash_entry(root, id));
  return std::move(entry.document);
}

// What can be refused without touching the project's folder is settled first: the revision,
// unfinished tasks, an index that does not load, an entry already in the trash. After the move
// each failed write has to be undone.
Result<TrashedProjectSummary> trash_local_project(const Library& lib, std::string_view id,
                                                  std::uint64_t expected_revision) {
  LUMIDRA_TRY(std::string canonical, parse_project_id(id));
  LUMIDRA_TRY(auto guard, project_write_lock().lock());
  LUMIDRA_TRY(ProjectDocument doc, load_project(lib.root, canonical));
  if (doc.revision != expected_revision) return make_error(revision_conflict(doc.revision, expected_revision, "删除"));
  if (project_has_unfinished_tasks(doc.canvas)) return make_error("项目仍有未完成任务，已拒绝移到回收站。");
  LUMIDRA_TRY(ProjectIndex index, load_project_index(lib.root));
  LUMIDRA_TRY(fs::path dir, project_dir_path(lib.root, canonical));
  const fs::path trash = trash_dir(lib.root);
  LUMIDRA_TRY(fs::path entry, trash_entry_dir(lib.root, canonical));
  if (exists_following_links(entry)) return make_error("回收站中已存在同 ID 项目，已拒绝覆盖。");
  if (Status made = lib.fs->make_dirs(trash); !made.ok()) return make_error("创建项目回收站失败：" + made.message());

  int error = 0;
  // The folder must be a real one: renaming a link would put the link in the trash and leave the
  // project's data where it was.
  switch (kind_without_following(dir, &error)) {
    case Kind::directory: break;
    case Kind::other: return make_error("项目目录无效或为符号链接，已拒绝移动。");
    default: return make_error("验证项目目录失败：" + system_error_text(error));
  }
  // Runs after make_dirs, so a trash folder just made and one that was there before pass the same
  // checks.
  switch (kind_without_following(trash, &error)) {
    case Kind::directory: break;
    case Kind::other: return make_error("项目回收站目录无效或为符号链接。");
    default: return make_error("验证项目回收站失败：" + system_error_text(error));
  }
  LUMIDRA_TRY(fs::path real_root, canonical_or(lib.root, "无法验证项目库目录。"));
  LUMIDRA_TRY(fs::path real_trash, canonical_or(trash, "无法验证项目回收站目录。"));
  if (!parent_is(real_trash, real_root)) return make_error("项目回收站目录越界，已拒绝移动。");
  // Taken before the move, so that a failure to get the time leaves the project in its place.
  LUMIDRA_TRY(std::string deleted_at, project_timestamp_now());

  if (Status moved = lib.fs->move_dir(dir, entry); !moved.ok())
    return make_error("移动项目到回收站失败：" + moved.message());
  // Goes into the folder after the move, so a project still in the library gets no trash record
  // before it has left.
  TrashRecord record{1, canonical, deleted_at, doc.revision};
  if (Status saved = save_trash_record(lib, entry / "trash.json", record); !saved.ok()) {
    bool back = lib.fs->move_dir(entry, dir).ok();
    return make_error(moved_back_or_not(back, "保存回收站记录失败，项目已恢复原位：",
                                        "保存回收站记录失败且自动恢复失败；项目数据仍保留在回收站目录：",
                                        saved.message()));
  }
  remove_index_entry(index, canonical);
  // The index must not go on naming a trashed project as the active one; no other project is
  // chosen in its place.
  if (index.active_project_id == canonical) index.active_project_id.reset();
  if (Status saved = save_project_index(lib, index); !saved.ok()) {
    bool back = lib.fs->move_dir(entry, dir).ok();
    return make_error(moved_back_or_not(back, "更新项目索引失败，项目已恢复原位：",
                                        "更新项目索引失败且自动恢复失败；项目数据仍保留在回收站目录：",
                                        saved.message()));
  }
  // Reads the entry back, so the caller gets the row a listing would show. An error here does not
  // undo the move or the index.
  LUMIDRA_TRY(TrashEntry trashed, load_trash_entry(lib.root, canonical));
  return std::move(trashed.summary);
}

Result<ProjectDocument> restore_local_project(const Library& lib, std::string_view id) {
  LUMIDRA_TRY(std::string canonical, parse_project_id(id));
  LUMIDRA_TRY(auto guard, project_write_lock().lock());
  LUMIDRA_TRY(TrashEntry trashed, load_trash_entry(lib.root, canonical));
  LUMIDRA_TRY(ProjectIndex index, load_project_index(lib.root));
  LUMIDRA_TRY(fs::path entry, trash_entry_dir(lib.root, canonical));
  LUMIDRA_TRY(fs::path dir, project_dir_path(lib.root, canonical));
  // Checked before the move, so a restore does not replace a project that has the same id.
  if (exists_following_links(dir)) return make_error("项目库中已存在同 ID 项目，已拒绝覆盖恢复。");
  if (Status moved = lib.fs->move_dir(entry, dir); !moved.ok()) return make_error("恢复项目失败：" + moved.message());
  remove_index_entry(index, canonical);
  // The summary comes from the document loaded before the move. The project returns to the list
  // but does not become the active one.
  index.projects.push_back(project_summary_of(trashed.document));
  sort_in_index_order(index.projects);
  // "trash.json" is removed only once the index is saved, so a folder moved back to the trash
  // still has its record and deletion time. A failure to remove it is ignored, since the project
  // is restored by then.
  if (Status saved = save_project_index(lib, index); !saved.ok()) {
    bool back = lib.fs->move_dir(dir, entry).ok();
    return make_error(moved_back_or_not(back, "更新项目索引失败，项目已放回回收站：",
                                        "更新项目索引失败且自动回滚失败；项目数据仍保留在项目库目录：",
                                        saved.message()));
  }
  (void)lib.fs->remove_file(dir / "trash.json");
  return std::move(trashed.document);
}

}  // namespace lumidra::projects
