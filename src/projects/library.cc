/*
 * Holds the shared ground of the project library: its paths, the checks on ids, the write lock,
 * the deletion records and the disk operations. A path for an id is built only after
 * parse_project_id has accepted the text, and deletion-record paths are checked further before
 * use. Records are written either in one call or as a prepare step followed by a commit, with a
 * PendingRecord carrying the temporary file between the two.
 */
#include "projects/library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <system_error>

#include "common/dir_ops.h"
#include "common/io.h"
#include "common/spare_threads.h"
#include "common/timestamp.h"
#include "common/uuid.h"
#include "config/atomic_store.h"
#include "config/data_dir.h"

namespace lumidra::projects {
namespace fs = std::filesystem;

LibraryPaths project_library_paths() {
  fs::path data = config::resolve_data_dir();
  return LibraryPaths{data / "projects", config::workspace_file_path()};
}

Status FileSystem::make_dir(const fs::path& dir) const {
  if (::mkdir(dir.c_str(), 0700) != 0) return make_error(last_system_error_text());
  return ok_status();
}

Status FileSystem::make_dirs(const fs::path& dir) const { return config::create_private_directories(dir); }

Status FileSystem::move_dir(const fs::path& from, const fs::path& to) const {
  // Never rename(2): it silently replaces an empty folder at the target.
  if (std::error_code ec = rename_no_replace(from, to)) return make_error(system_error_text(ec.value()));
  // A move between two parents changes both folders, so the one left behind gets a sync of its
  // own. The move is reported as done whatever comes of that sync.
  if (from.parent_path() != to.parent_path()) sync_folder_of(from);
  return ok_status();
}

Status FileSystem::remove_tree(const fs::path& dir) const {
  // The documents go last, so a removal that stops half-way leaves an entry
  // that still loads and can be removed again.
  static constexpr std::array<std::string_view, 6> kLast = {
      "trash.json", "trash.json.bak", "trash.json.tmp", "project.json.bak", "project.json.tmp", "project.json"};
  return lumidra::remove_tree(dir, kLast);
}

Status FileSystem::remove_file(const fs::path& file) const {
  if (::unlink(file.c_str()) != 0) return make_error(last_system_error_text());
  return ok_status();
}

Status FileSystem::write_record(const fs::path& target, std::string_view text,
                                const std::function<bool(std::string_view)>& is_sound,
                                const std::function<bool()>& known_sound, FolderSyncs* later) const {
  return config::atomic_write_text(target, text, is_sound, nullptr, known_sound, nullptr, later);
}

// The promise is fulfilled before the record is built, so waiting for it or destroying it returns
// at once and no thread is involved.
PendingRecord PendingRecord::failed(fs::path target, std::string message) {
  std::promise<Result<PreparedWrite>> done;
  done.set_value(make_error(std::move(message)));
  return PendingRecord(std::move(target), done.get_future());
}

PendingRecord FileSystem::prepare_record(const fs::path& target, Producer produce, Run run) const {
  // The job holds its own copies of the path and the producer, because it may still be running
  // after this call has returned.
  auto job = [target, produce = std::move(produce)] { return prepare_atomic_write_streamed(target, produce); };
  // The outcome goes into a future here too, so a failure surfaces in commit_record just as it
  // does for a job run aside.
  if (run == Run::here) {
    std::promise<Result<PreparedWrite>> done;
    done.set_value(job());
    return PendingRecord(target, done.get_future());
  }
  return PendingRecord(target, run_aside(std::move(job)));
}

Status FileSystem::commit_record(PendingRecord pending, const std::function<bool(std::string_view)>& is_sound,
                                 const std::function<bool()>& known_sound, FolderSyncs* later) const {
  // Waiting uses up the future, so the destructor of `pending` has nothing left to wait for. A
  // failed preparation returns here, before the target is touched.
  LUMIDRA_TRY(PreparedWrite prepared, pending.wait());
  return commit_atomic_write(std::move(prepared), is_sound, nullptr, known_sound, nullptr, later);
}

const FileSystem& real_file_system() {
  static const FileSystem real;
  return real;
}

Library default_library() {
  LibraryPaths paths = project_library_paths();
  return Library{std::move(paths.root), std::move(paths.workspace), &real_file_system()};
}

NamedMutex& project_write_lock() {
  static NamedMutex lock("项目写入锁不可用。");
  return lock;
}

Result<std::string> parse_project_id(std::string_view text) {
  std::optional<Uuid> parsed = Uuid::parse(text);
  if (!parsed) return make_error("项目 ID 无效。");
  std::string canonical = parsed->to_string();
  // Another spelling of a valid UUID is refused, not rewritten, so one project cannot be reached
  // under two folder names.
  if (canonical != text) return make_error("项目 ID 必须使用规范 UUID。");
  return canonical;
}

Result<fs::path> project_dir_path(const fs::path& root, std::string_view id) {
  LUMIDRA_TRY(std::string canonical, parse_project_id(id));
  return root / canonical;
}

Result<fs::path> project_json_path(const fs::path& root, std::string_view id) {
  LUMIDRA_TRY(fs::path dir, project_dir_path(root, id));
  return dir / "project.json";
}

fs::path deletion_records_dir(const fs::path& root) { return root / ".deleted"; }
fs::path trash_dir(const fs::path& root) { return root / ".trash"; }

Result<fs::path> deletion_record_path(const fs::path& root, std::string_view id) {
  LUMIDRA_TRY(std::string canonical, parse_project_id(id));
  fs::path path = deletion_records_dir(root) / (canonical + ".json");
  for (const fs::path& candidate : config::json_backup_paths(path)) {
    if (Status safe = config::ensure_safe_path(candidate); !safe.ok()) return safe.error();
  }
  return path;
}

Result<bool> deletion_record_exists(const fs::path& root, std::string_view id) {
  LUMIDRA_TRY(fs::path path, deletion_record_path(root, id));
  return config::json_file_or_backup_exists(path);
}

// Leaves names_ unset whenever the listing cannot be relied on; exists() then checks each id on
// disk. Only a complete listing, or a folder that does not exist, fills it.
DeletionRecordProbe::DeletionRecordProbe(const fs::path& root) : root_(root) {
  // Every record path shares the folder's own path, checked here once.
  fs::path dir = deletion_records_dir(root);
  if (!config::ensure_safe_path(dir).ok()) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) {
    // An empty set differs from an unset one: it says there are no records, so exists() answers
    // false for a valid id without going to the disk.
    names_.emplace();
    return;
  }
  if (ec) return;
  std::set<std::string, std::less<>> names;
  // A failed increment ends the loop as if the folder were finished, so the check after it is what
  // discards a partial list. Kept, such a list could make a deleted project look as if it had no
  // record.
  for (; it != fs::directory_iterator(); it.increment(ec)) names.insert(it->path().filename().native());
  if (ec) return;
  // A name it lacks must look absent to lstat(2) as well (a folder that can be
  // listed but not searched fails each record's own check).
  struct stat st {};
  // Record names end in ".json", so "-" is never one of them and should be reported as missing.
  // Any other outcome, such as EACCES, means absence from the list proves nothing, and the
  // constructor gives up on it.
  if (::lstat((dir / ".").c_str(), &st) != 0 || ::lstat((dir / "-").c_str(), &st) == 0 || errno != ENOENT) return;
  names_ = std::move(names);
}

// The list can only settle that a record is absent; a name found in it still goes through the full
// check with its path tests. It dates from construction, so a record added later goes unnoticed by
// a probe that has one.
Result<bool> DeletionRecordProbe::exists(std::string_view id) const {
  if (names_) {
    LUMIDRA_TRY(std::string canonical, parse_project_id(id));
    bool any = false;
    // One sibling is enough: an id whose main record is gone but whose backup is listed still
    // counts as possibly deleted.
    for (const fs::path& candidate : config::json_backup_paths(deletion_records_dir(root_) / (canonical + ".json")))
      any = any || names_->contains(candidate.filename().native());
    if (!any) return false;
  }
  return deletion_record_exists(root_, id);
}

Status ensure_not_force_deleted(const fs::path& root, std::string_view id) {
  // A check that itself fails is passed on as an error, so a caller never takes an unknown state
  // for permission to write.
  LUMIDRA_TRY(bool exists, deletion_record_exists(root, id));
  if (exists) return make_error("项目已被强制永久删除，已拒绝恢复或写入。");
  return ok_status();
}

Result<std::string> project_timestamp_now() {
  Result<std::string> now = rfc3339_now();
  if (!now.ok()) return make_error("生成项目时间失败：" + now.message());
  return now;
}

}  // namespace lumidra::projects
