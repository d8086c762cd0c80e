#pragma once
// The project library's layout: where it lives, what a project id looks like
// and where an id's deletion record is kept. An id is joined to the library
// root only after parse_project_id accepted it, so it never names a path
// outside the root.
//
// Every change on disk goes through a FileSystem (tests replace it to make a
// step fail or to stop the process between two steps); the changing
// operations take a Library, the reading ones only its root.

#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/io.h"
#include "common/named_mutex.h"
#include "common/result.h"

namespace lumidra::projects {

struct LibraryPaths {
  std::filesystem::path root;       // <data dir>/projects
  std::filesystem::path workspace;  // <data dir>/workspace.json
};

// Never fails and creates nothing.
LibraryPaths project_library_paths();

// A record's temporary file being written and synced on a thread of its own
// (FileSystem::prepare_record), so the caller's next steps overlap its disk
// time. Going uncommitted, it waits for that thread and removes the file.
class PendingRecord {
 public:
  PendingRecord(std::filesystem::path target, std::future<Result<PreparedWrite>> job)
      : target_(std::move(target)), job_(std::move(job)) {}
  PendingRecord(PendingRecord&&) = default;
  PendingRecord& operator=(PendingRecord&&) = delete;
  ~PendingRecord() {
    if (job_.valid()) (void)job_.get();  // the file is removed here, not later on its thread
  }
  // One that failed before it started.
  static PendingRecord failed(std::filesystem::path target, std::string message);
  const std::filesystem::path& target() const { return target_; }
  // The complete temporary file, or the message of the step that failed.
  Result<PreparedWrite> wait() { return job_.get(); }

 private:
  std::filesystem::path target_;
  std::future<Result<PreparedWrite>> job_;
};

// The library's changes on disk. Each error is the system's text alone, but
// for write_record, whose error is the atomic JSON write's own message.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // One new folder (mkdir(2)); an existing one is an error.
  virtual Status make_dir(const std::filesystem::path& dir) const;
  // The folder and its missing ancestors; existing ones are fine.
  virtual Status make_dirs(const std::filesystem::path& dir) const;
  // A folder moved in one step; anything at `to` makes it fail.
  virtual Status move_dir(const std::filesystem::path& from, const std::filesystem::path& to) const;
  // A folder with everything in it, through descriptors; "project.json" last.
  virtual Status remove_tree(const std::filesystem::path& dir) const;
  virtual Status remove_file(const std::filesystem::path& file) const;
  // The atomic JSON write of serialised `text` (atomic_write_text, whose
  // `known_sound` may vouch for the current file). With `later`, the folder
  // sync is left to it (FolderSyncs), for writes that commit together.
  virtual Status write_record(const std::filesystem::path& target, std::string_view text,
                              const std::function<bool(std::string_view)>& is_sound,
                              const std::function<bool()>& known_sound, FolderSyncs* later = nullptr) const;
  // write_record in two steps. prepare_record writes and syncs the
  // temporary file with the bytes `produce` hands over as it makes them
  // (prepare_atomic_write_streamed): by default on a thread of its own,
  // returning at once (what `produce` refers to must then outlive the
  // result), or here, before it returns. commit_record waits for it and puts
  // it in place (commit_atomic_write); a failed preparation gives its message
  // there.
  using Producer = std::function<Status(ByteSink&)>;
  enum class Run { aside, here };
  virtual PendingRecord prepare_record(const std::filesystem::path& target, Producer produce,
                                       Run run = Run::aside) const;
  virtual Status commit_record(PendingRecord pending, const std::function<bool(std::string_view)>& is_sound,
                               const std::function<bool()>& known_sound, FolderSyncs* later = nullptr) const;
};

// The real file system.
const FileSystem& real_file_system();

struct Library {
  std::filesystem::path root;
  std::filesystem::path workspace;
  const FileSystem* fs = &real_file_system();
};

// project_library_paths() on the real file system.
Library default_library();

// The one process-wide lock of the library's writers ("项目写入锁不可用。").
// Always taken before the local write lock of the atomic JSON write.
NamedMutex& project_write_lock();

// The canonical id text (equal to the input): "项目 ID 无效。" when the text is
// no UUID in any usual notation, "项目 ID 必须使用规范 UUID。" when it is one
// but not written canonically.
Result<std::string> parse_project_id(std::string_view text);

// <root>/<id>, once the id passed parse_project_id.
Result<std::filesystem::path> project_dir_path(const std::filesystem::path& root, std::string_view id);
// <root>/<id>/project.json.
Result<std::filesystem::path> project_json_path(const std::filesystem::path& root, std::string_view id);

// <root>/.deleted
std::filesystem::path deletion_records_dir(const std::filesystem::path& root);
// <root>/.trash
std::filesystem::path trash_dir(const std::filesystem::path& root);
// A new project's folder while it is assembled: <root>/.creating-<id>.
inline constexpr std::string_view kCreatingPrefix = ".creating-";

// <root>/.deleted/<id>.json, once the record and both its backup siblings
// pass ensure_safe_path (the first failing check's message otherwise).
Result<std::filesystem::path> deletion_record_path(const std::filesystem::path& root, std::string_view id);

// Whether the record of the id or one of its siblings exists.
Result<bool> deletion_record_exists(const std::filesystem::path& root, std::string_view id);

// deletion_record_exists for the many ids of one scan: the records' folder is
// checked and listed once, and only an id with an entry there is asked as
// deletion_record_exists asks it.
class DeletionRecordProbe {
 public:
  explicit DeletionRecordProbe(const std::filesystem::path& root);
  Result<bool> exists(std::string_view id) const;

 private:
  std::filesystem::path root_;
  std::optional<std::set<std::string, std::less<>>> names_;  // absent: ask each id
};

// Fails with "项目已被强制永久删除，已拒绝恢复或写入。" when a record exists.
Status ensure_not_force_deleted(const std::filesystem::path& root, std::string_view id);

// The current time as a project timestamp ("生成项目时间失败：{}").
Result<std::string> project_timestamp_now();

}  // namespace lumidra::projects
