/*
 * Removes assistant-attachment turn folders that have gone a day without change, then records the
 * executable's path as JSON in the data directory. run_setup_chores drives both: the sweep lists
 * the root, skips names that do not parse as UUIDs, dates each folder by its newest content and
 * hands expired ones to env.remove_turn_dir. The path check and the removal come in through
 * SweepEnv and must be set beforehand, since they are called without a test for empty. A failed
 * sweep does not keep the launch record from being written.
 */
#include "lib/setup_chores.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <ostream>

#include "common/io.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "json/record.h"

namespace lumidra::lib {
namespace fs = std::filesystem;

namespace {

using TimePoint = std::chrono::system_clock::time_point;

TimePoint mtime_of(const struct stat& st) {
  auto d = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(d));
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Lists a folder: the names, in the order the file system gives them.
Result<std::vector<std::string>> list_names(const fs::path& dir) {
  DirPtr d(::opendir(dir.c_str()));
  if (!d) return make_error(last_system_error_text());
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    struct dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return make_error(last_system_error_text());
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  return names;
}

// The newest change of a turn folder: its own mtime and that of the plain
// files directly inside it.
Result<TimePoint> newest_time(const SweepEnv& env, const fs::path& folder, const struct stat& own) {
  TimePoint newest = mtime_of(own);
  if (!S_ISDIR(own.st_mode)) return newest;
  LUMIDRA_TRY(auto names, list_names(folder));
  for (const auto& name : names) {
    fs::path entry = folder / name;
    LUMIDRA_CHECK(env.ensure_safe_path(entry));
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) return make_error(last_system_error_text());
    // One subfolder or link is enough to keep the whole turn folder: the error leaves sweep_turn
    // before the removal is reached.
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
      return make_error("附件轮次目录中存在非普通文件，拒绝自动清理。");
    }
    newest = std::max(newest, mtime_of(st));
  }
  return newest;
}

}  // namespace

namespace {

// One turn folder: removed when expired, else left; its problem, if any.
Status sweep_turn(const SweepEnv& env, const fs::path& root, const std::string& name, TimePoint now) {
  fs::path folder = root / name;
  LUMIDRA_CHECK(env.ensure_safe_path(folder));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return make_error(last_system_error_text());
  if (!S_ISDIR(st.st_mode)) return {};  // plain files named like a turn stay
  // Checked and read again, so the age is worked out from a status taken after the last path
  // check.
  LUMIDRA_CHECK(env.ensure_safe_path(folder));
  if (::lstat(folder.c_str(), &st) != 0) return make_error(last_system_error_text());
  LUMIDRA_TRY(TimePoint newest, newest_time(env, folder, st));
  // A time ahead of the clock counts as age zero, which keeps the folder. A folder last changed
  // three days ago with a file written two hours ago has age two hours and stays; at exactly 86400
  // seconds it still stays, as the comparison is strict.
  auto age = newest > now ? TimePoint::duration::zero() : now - newest;
  if (age > kAttachmentTurnExpiry) LUMIDRA_CHECK(env.remove_turn_dir(root, name));
  return {};
}

}  // namespace

Status sweep_expired_attachment_turns(const SweepEnv& env, std::vector<std::string>* problems) {
  const fs::path& root = env.attachments_root;
  const TimePoint now = env.now();
  Status first;
  auto note = [&](Status s) {
    if (s.ok()) return;
    // Copy the message out first: the move below may leave `s` without it.
    if (problems) problems->push_back(s.message());
    if (first.ok()) first = std::move(s);
  };
  if (Status safe = env.ensure_safe_path(root); !safe.ok()) {
    note(std::move(safe));
    return first;
  }
  struct stat root_st {};
  if (::lstat(root.c_str(), &root_st) != 0) return {};  // first start: nothing to sweep
  auto names = list_names(root);
  if (!names.ok()) {
    note(names.error());
    return first;
  }
  for (const auto& name : *names) {
    if (!Uuid::parse(name)) continue;
    note(sweep_turn(env, root, name, now));
  }
  return first;
}

Status remove_attachment_turn_dir(const fs::path& root, const std::string& name) {
  // Must come before the join: a name such as "../x" would lead out of the root, and an absolute
  // one would replace it.
  if (!is_canonical_uuid_text(name)) return make_error("附件轮次编号必须使用规范 UUID。");
  std::error_code ec;
  // A folder that is already gone is no error here, so removing it twice succeeds.
  fs::remove_all(root / name, ec);
  if (ec) return make_error(system_error_text(ec.value()));
  return {};
}

bool write_launch_record(const fs::path& data_dir, const fs::path& exe_path,
                         const std::function<Status(const fs::path&)>& create_dirs) {
  // A path that is not UTF-8 cannot be written as JSON text: skip the record.
  if (exe_path.empty() || !is_valid_utf8(exe_path.native())) return false;
  if (!create_dirs(data_dir).ok()) return false;
  std::string text = "{\"exePath\":" + json::write(exe_path.string()) + "}";
  // In place, as the record is specified; never through a link planted there.
  fs::path file = data_dir / "desktop-launch.json";
  // The mode applies only when the file is created; an existing one keeps its permissions and is
  // emptied before the write.
  auto fd = open_fd(file, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!fd.ok()) return false;
  return write_fd_all(fd->get(), text).ok();
}

fs::path current_executable() {
  std::error_code ec;
  // Reads the link's text without resolving it further. An empty path from here makes
  // write_launch_record skip the record.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

void run_setup_chores(const SetupEnv& env, std::ostream& err) {
  std::vector<std::string> problems;
  (void)sweep_expired_attachment_turns(env.sweep, &problems);
  for (const auto& problem : problems) err << "助手附件过期清理失败：" << problem << "\n";
  err << std::flush;
  write_launch_record(env.data_dir, env.exe_path, env.create_dirs);
}

}  // namespace lumidra::lib
