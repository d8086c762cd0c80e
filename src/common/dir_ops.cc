/*
 * Deletes a folder tree depth first, naming each entry relative to an open descriptor of its
 * parent. empty_dir and remove_entry call each other: one lists a folder and hands over its names,
 * the other unlinks a file or empties a subfolder before removing it. Errors travel up as errno
 * values, with 0 for success, and become text only in remove_tree.
 */
#include "common/dir_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "common/io.h"
#include "common/unique_fd.h"

namespace lumidra {
namespace fs = std::filesystem;

namespace {

// Deeper folders than this are refused rather than walked (each level holds
// one descriptor).
constexpr int kMaxDepth = 256;

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;


// The names in the folder, "." and ".." left out.
int list_names(int dir_fd, std::vector<std::string>& names) {
  // closedir also closes the descriptor its stream was given, so the stream gets a duplicate and
  // the caller's `dir_fd` stays open.
  int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return errno;
  DIR* d = ::fdopendir(dup_fd);
  if (d == nullptr) {
    int err = errno;
    ::close(dup_fd);
    return err;
  }
  int err = 0;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      err = errno;
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  return err;
}

int remove_entry(int parent_fd, const std::string& name, int depth);

// Empties the folder open at `dir_fd`; `last` names go after the rest.
int empty_dir(int dir_fd, int depth, std::span<const std::string_view> last) {
  std::vector<std::string> names;
  // The listing is finished before the first removal, so deleting entries cannot disturb the
  // reading of the folder.
  if (int err = list_names(dir_fd, names); err != 0) return err;
  auto is_last = [&](const std::string& n) { return std::find(last.begin(), last.end(), n) != last.end(); };
  for (const std::string& name : names) {
    if (is_last(name)) continue;
    if (int err = remove_entry(dir_fd, name, depth + 1); err != 0) return err;
  }
  for (std::string_view name : last) {
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    if (int err = remove_entry(dir_fd, std::string(name), depth + 1); err != 0) return err;
  }
  return 0;
}

int remove_entry(int parent_fd, const std::string& name, int depth) {
  struct stat st {};
  // An entry that has vanished since the listing counts as removed.
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent_fd, name.c_str(), 0) != 0 && errno != ENOENT) return errno;
    return 0;
  }
  // Children of the top folder have depth 1, so a folder at depth 256 is still entered and one at
  // 257 gives ELOOP. Files are unlinked above, before this check.
  if (depth > kMaxDepth) return ELOOP;
  UniqueFd child(::openat(parent_fd, name.c_str(), kDirFlags));
  if (!child) return errno;
  if (int err = empty_dir(child.get(), depth, {}); err != 0) return err;
  child.reset();
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
  return 0;
}

}  // namespace

Status remove_tree(const fs::path& dir, std::span<const std::string_view> last) {
  fs::path parent = dir.has_parent_path() ? dir.parent_path() : fs::path(".");
  std::string name = dir.filename().string();
  // A path ending in a slash has an empty last part and is refused here too, as there is no name
  // to unlink from the parent.
  if (name.empty() || name == "." || name == "..") return make_error(system_error_text(EINVAL));
  UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) return make_error(last_system_error_text());
  UniqueFd top(::openat(parent_fd.get(), name.c_str(), kDirFlags));
  if (!top) return make_error(last_system_error_text());
  if (int err = empty_dir(top.get(), 0, last); err != 0) return make_error(system_error_text(err));
  top.reset();
  // Unlike in remove_entry, a folder already gone at this point is reported as an error.
  if (::unlinkat(parent_fd.get(), name.c_str(), AT_REMOVEDIR) != 0) return make_error(last_system_error_text());
  (void)::fsync(parent_fd.get());
  return ok_status();
}

}  // namespace lumidra
