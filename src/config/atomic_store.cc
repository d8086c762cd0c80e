#include "config/atomic_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "common/io.h"
#include "common/unique_fd.h"
#include "common/uuid.h"
#include "config/data_dir.h"

namespace lumidra::config {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Creates `path` exclusively (0600), writes `bytes` and fsyncs; the error is
// the system's text and tells which of create / write the failure was in.
struct WrittenFile {
  bool created = false;
  Status status;
};

WrittenFile write_new_file_synced(const fs::path& path, std::string_view bytes) {
  auto fd = open_fd(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd.ok()) return {false, make_error(fd.message())};
  Status written = write_fd_all(fd->get(), bytes);
  if (written.ok() && ::fsync(fd->get()) != 0) written = make_error(last_system_error_text());
  int close_error = fd->close();
  if (written.ok() && close_error != 0) written = make_error(system_error_text(close_error));
  return {true, std::move(written)};
}

void fsync_folder_of(const fs::path& path) {
  fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  auto fd = open_fd(folder, O_RDONLY | O_DIRECTORY);
  // Best effort: the rename has happened; a folder that cannot be synced
  // does not make the write a failure.
  if (fd.ok()) (void)::fsync(fd->get());
}

// Makes the target's "json.bak" sibling a copy of the current file (whose
// content is `bytes`), atomically: a temporary name is filled and renamed
// over the old backup. The temporary is a hard link to the current file when
// the file system allows it: stored files are only ever replaced by rename,
// never changed in place, so sharing the old file's data is safe and saves
// writing it again. Otherwise the bytes are written and synced.
Status write_backup(const fs::path& target, std::string_view bytes) {
  fs::path backup = with_json_extension(target, "json.bak");
  fs::path temporary = with_json_extension(target, "json.bak." + new_uuid_v4_string() + ".tmp");
  // Only a plain file with no other name: a link, or data shared with
  // another name that someone may edit in place, is copied instead.
  struct stat st {};
  bool linkable = ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
  WrittenFile file;
  if (linkable && ::link(target.c_str(), temporary.c_str()) == 0)
    file.created = true;
  else
    file = write_new_file_synced(temporary, bytes);
  if (file.status.ok() && ::rename(temporary.c_str(), backup.c_str()) != 0)
    file.status = make_error(last_system_error_text());
  if (!file.status.ok() && file.created) ::unlink(temporary.c_str());
  return file.status;
}

bool exists_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

NamedMutex& local_write_lock() {
  static NamedMutex lock("本地写入锁不可用");
  return lock;
}

fs::path with_json_extension(const fs::path& p, std::string_view extension) {
  fs::path out = p;
  out.replace_extension(fs::path(std::string(extension)));
  return out;
}

std::array<fs::path, 3> json_backup_paths(const fs::path& p) {
  return {p, with_json_extension(p, "json.bak"), with_json_extension(p, "json.tmp")};
}

bool json_file_or_backup_exists(const fs::path& p) {
  for (const fs::path& candidate : json_backup_paths(p))
    if (exists_following_links(candidate)) return true;
  return false;
}

Status replace_file(const fs::path& temporary, const fs::path& target) {
  if (::rename(temporary.c_str(), target.c_str()) != 0)
    return make_error("原子替换本地数据失败：" + last_system_error_text());
  fsync_folder_of(target);
  return ok_status();
}

Status atomic_write_text(const fs::path& target, std::string_view text,
                         const std::function<bool(std::string_view)>& is_sound, AtomicWriteTimings* timings) {
  LUMIDRA_TRY(NamedMutex::Guard guard, local_write_lock().lock());
  if (target.has_parent_path()) {
    Status made = create_private_directories(target.parent_path());
    if (!made.ok()) return make_error("创建本地数据目录失败：" + made.message());
  }

  fs::path temporary = with_json_extension(target, "json." + new_uuid_v4_string() + ".tmp");
  auto remove_temporary = [&] { ::unlink(temporary.c_str()); };

  Clock::time_point start = Clock::now();
  WrittenFile file = write_new_file_synced(temporary, text);
  if (!file.created) {
    remove_temporary();
    return make_error("创建临时数据失败：" + file.status.message());
  }
  if (!file.status.ok()) {
    remove_temporary();
    return make_error("写入本地数据失败：" + file.status.message());
  }
  Clock::time_point written = Clock::now();

  auto current = read_file_to_string(target, std::numeric_limits<std::size_t>::max(), "");
  if (current.ok() && is_sound(*current)) {
    Status backed_up = write_backup(target, *current);
    if (!backed_up.ok()) {
      remove_temporary();
      return make_error("备份旧数据失败：" + backed_up.message());
    }
  }
  Clock::time_point backed = Clock::now();

  Status replaced = replace_file(temporary, target);
  if (!replaced.ok()) remove_temporary();
  if (timings != nullptr) {
    timings->write_and_sync = written - start;
    timings->backup = backed - written;
    timings->replace = Clock::now() - backed;
  }
  return replaced;
}

std::string guarded_read_refusal(std::string_view label) {
  return std::string(label) + "损坏、过大或没有可用备份；已停止写入以保护现有数据。";
}

GuardedReadOutcome read_guarded_candidates(const fs::path& p, std::uint64_t file_cap,
                                           const std::function<bool(std::string_view)>& accept) {
  bool present = false;
  for (const fs::path& candidate : json_backup_paths(p)) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) continue;
    present = true;
    if (::lstat(candidate.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if (::stat(candidate.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) > file_cap) continue;
    // O_NOFOLLOW: a link swapped in since the checks is not followed either.
    auto fd = open_fd(candidate, O_RDONLY | O_NOFOLLOW);
    if (!fd.ok()) continue;
    std::size_t cap = file_cap >= std::numeric_limits<std::size_t>::max()
                          ? std::numeric_limits<std::size_t>::max()
                          : static_cast<std::size_t>(file_cap);
    auto bytes = read_fd_to_end(fd->get(), cap, "");
    if (!bytes.ok()) continue;
    if (accept(*bytes)) return GuardedReadOutcome::kAccepted;
  }
  return present ? GuardedReadOutcome::kRefused : GuardedReadOutcome::kAbsent;
}

}  // namespace lumidra::config
