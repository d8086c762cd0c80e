/*
 * Keeps one small JSON record per force-deleted project id and carries out both ways of removing a
 * project for good. A permanent delete takes a project out of the trash and writes no record; a
 * force delete writes a pending record, clears the two possible folders and the index entry, then
 * rewrites the record as finished if nothing failed. Both take the project write lock before they
 * touch the library and hold it until they return. Listing takes no lock and can pick out the ids
 * whose clean-up is not proved finished.
 */
#include "projects/deletion_records.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <string_view>
#include <system_error>

#include "common/io.h"
#include "config/atomic_store.h"
#include "config/data_dir.h"
#include "projects/index.h"
#include "projects/library.h"
#include "projects/trash.h"

namespace lumidra::projects {
namespace fs = std::filesystem;
using json::field;

const json::Table<DeletionRecord>& json_table(const DeletionRecord*) {
  static const json::Table<DeletionRecord> table("DeletionRecord", {
      field<&DeletionRecord::schema_version>("schemaVersion").required(),
      field<&DeletionRecord::id>("id").required(),
      field<&DeletionRecord::deleted_at>("deletedAt").required(),
      field<&DeletionRecord::cleanup_pending>("cleanupPending").required(),
  });
  return table;
}

namespace {

// The id part of a record file's name: "<id>.json", "<id>.json.bak" or
// "<id>.json.tmp"; anything else (a write's "<id>.json.<uuid>.tmp") is no record.
std::optional<std::string_view> id_part(std::string_view name) {
  // The size test refuses a bare suffix, which would give an empty id. "abc.json.bak" yields
  // "abc"; "abc.json.123.tmp" ends in ".tmp" but not in ".json.tmp", so it matches nothing.
  for (std::string_view suffix : {".json", ".json.bak", ".json.tmp"}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) return name.substr(0, name.size() - suffix.size());
  }
  return std::nullopt;
}

bool cleanup_unfinished(const fs::path& record_path, std::string_view id) {
  Result<std::optional<DeletionRecord>> read = config::read_json_guarded<DeletionRecord>(
      record_path, "项目删除记录", kDeletionRecordFileCap, kDeletionRecordJsonCap);
  if (!read.ok() || !read->has_value()) return true;
  const DeletionRecord& record = **read;
  if (record.schema_version != 1 || record.id != id) return true;
  return record.cleanup_pending;
}

std::string enumeration_failure(const std::error_code& ec) { return "读取项目删除记录失败：" + system_error_text(ec.value()); }

}  // namespace

Result<std::vector<std::string>> read_deletion_records(const fs::path& root, bool pending_only) {
  fs::path dir = deletion_records_dir(root);
  if (Status safe = config::ensure_safe_path(dir); !safe.ok()) return safe.error();
  std::error_code ec;
  (void)fs::status(dir, ec);
  // A library without the folder has no records, which is an empty list and not an error.
  if (ec) return std::vector<std::string>{};

  // Up to three files can name one id; the set folds them into one and puts the result in
  // ascending order.
  std::set<std::string> ids;
  fs::directory_iterator it(dir, ec);
  if (ec) return make_error(enumeration_failure(ec));
  // A failed increment turns the iterator into the end iterator, so the loop stops quietly and the
  // check of ec after it must stay, or a partial list would pass for a full one.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::optional<std::string_view> part = id_part(name);
    if (!part) continue;
    Result<std::string> id = parse_project_id(*part);
    if (!id.ok()) continue;
    if (ids.contains(*id)) continue;
    Result<fs::path> record_path = deletion_record_path(root, *id);
    if (!record_path.ok()) return record_path.error();
    // The record's main path is read, not the file just listed, so a lone backup or temporary name
    // still leads to the guarded read of the record.
    if (!pending_only || cleanup_unfinished(*record_path, *id)) ids.insert(*id);
  }
  if (ec) return make_error(enumeration_failure(ec));
  return std::vector<std::string>(ids.begin(), ids.end());
}

}  // namespace lumidra::projects

namespace lumidra::projects {
namespace fs = std::filesystem;
using json::field;

const json::Table<ForceDeleteOutcome>& json_table(const ForceDeleteOutcome*) {
  static const json::Table<ForceDeleteOutcome> table("ForceDeleteOutcome", {
      field<&ForceDeleteOutcome::id>("id"),
      field<&ForceDeleteOutcome::deleted>("deleted"),
      field<&ForceDeleteOutcome::cleanup_pending>("cleanupPending"),
      field<&ForceDeleteOutcome::error>("error").omit_absent(),
  });
  return table;
}

Status save_deletion_record(const Library& lib, const fs::path& path, const DeletionRecord& record) {
  return lib.fs->write_record(path, json::write(record), &config::JsonCodec<DeletionRecord>::is_sound, {});
}

Status delete_local_project_permanently(const Library& lib, std::string_view id) {
  LUMIDRA_TRY(std::string canonical, parse_project_id(id));
  LUMIDRA_TRY(auto guard, project_write_lock().lock());
  LUMIDRA_TRY(TrashEntry entry, load_trash_entry(lib.root, canonical));
  if (project_has_unfinished_tasks(entry.document.canvas)) return make_error("项目仍有未完成任务，已拒绝永久删除。");
  LUMIDRA_TRY(fs::path dir, trash_entry_dir(lib.root, canonical));
  if (Status removed = lib.fs->remove_tree(dir); !removed.ok())
    return make_error("永久删除项目失败；未删除的内容仍保留在回收站：" + removed.message());
  return ok_status();
}

namespace {

// One folder named by the id, in the library or the trash: removed when it
// is a real folder directly in one of the two; the reason otherwise.
std::optional<std::string> clean_candidate(const Library& lib, const fs::path& parent, const fs::path& candidate) {
  if (Status safe = config::ensure_safe_path(candidate); !safe.ok()) return safe.message();
  struct stat st {};
  // lstat does not follow a link, so a symbolic link with the id's name is refused as no
  // directory. A folder that is already gone counts as cleared, which lets a repeated force delete
  // succeed.
  if (::lstat(candidate.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return "检查待清理项目失败：" + last_system_error_text();
  }
  if (!S_ISDIR(st.st_mode)) return std::string("待清理项目路径不是目录，已停止清理。");
  std::error_code ec;
  fs::path real_root = fs::canonical(lib.root, ec);
  if (ec) return "验证项目库失败：" + system_error_text(ec.value());
  fs::path real_parent = fs::canonical(parent, ec);
  if (ec) return "验证项目父目录失败：" + system_error_text(ec.value());
  fs::path real_candidate = fs::canonical(candidate, ec);
  if (ec) return "验证待清理项目失败：" + system_error_text(ec.value());
  // All three paths are resolved first, so a library opened through a link still compares equal.
  // With the library at /lib, /lib/X and /lib/.trash/X pass, while a candidate that resolves to
  // /other/X has the wrong parent.
  bool parent_ok = real_parent == real_root || real_parent == real_root / ".trash";
  bool inside = real_candidate.has_relative_path() && real_candidate.parent_path() == real_parent;
  if (!parent_ok || !inside) return std::string("待清理项目路径越出受管项目库，已拒绝删除。");
  if (Status removed = lib.fs->remove_tree(candidate); !removed.ok()) return "清理项目目录失败：" + removed.message();
  return std::nullopt;
}

std::optional<std::string> drop_from_index(const Library& lib, std::string_view id) {
  for (const fs::path& candidate : config::json_backup_paths(lib.root / "index.json"))
    if (Status safe = config::ensure_safe_path(candidate); !safe.ok()) return safe.message();
  Result<ProjectIndex> index = load_project_index(lib.root);
  if (!index.ok()) return index.message();
  remove_index_entry(*index, id);
  if (index->active_project_id == id) index->active_project_id.reset();
  if (Status saved = save_project_index(lib, *index); !saved.ok()) return saved.message();
  return std::nullopt;
}

}  // namespace

Result<ForceDeleteOutcome> force_delete_local_project(const Library& lib, std::string_view id) {
  LUMIDRA_TRY(std::string canonical, parse_project_id(id));
  LUMIDRA_TRY(auto guard, project_write_lock().lock());
  LUMIDRA_TRY(fs::path record_path, deletion_record_path(lib.root, canonical));
  LUMIDRA_TRY(std::string now, project_timestamp_now());
  DeletionRecord record{1, canonical, now, true};
  // Nothing has been removed yet, so a failed write can simply be returned. Once it succeeds, a
  // process that dies during the steps below leaves a pending record for read_deletion_records to
  // find.
  LUMIDRA_CHECK(save_deletion_record(lib, record_path, record));

  std::vector<std::string> failures;
  // Failures are gathered, not returned, so a folder that cannot be removed does not keep the
  // other steps from running.
  auto collect = [&](std::optional<std::string> failure) {
    if (failure) failures.push_back(std::move(*failure));
  };
  collect(clean_candidate(lib, lib.root, lib.root / canonical));
  collect(clean_candidate(lib, trash_dir(lib.root), trash_dir(lib.root) / canonical));
  collect(drop_from_index(lib, canonical));
  if (failures.empty()) {
    record.cleanup_pending = false;
    if (Status saved = save_deletion_record(lib, record_path, record); !saved.ok()) failures.push_back(saved.message());
  }

  // `deleted` is true even with failures: the record on disk already bars the id.
  ForceDeleteOutcome outcome{canonical, true, !failures.empty(), std::nullopt};
  if (!failures.empty()) {
    std::string joined;
    for (const std::string& f : failures) {
      if (!joined.empty()) joined += "；";
      joined += f;
    }
    outcome.error = std::move(joined);
  }
  return outcome;
}

}  // namespace lumidra::projects
