/*
 * Finds the user's folders and checks paths for symbolic links. The home folder comes from the
 * environment or the password database and is then resolved component by component; the Pictures
 * and data folders are derived from it. Nothing is cached, so each call sees the current
 * environment and disk. ensure_safe_path stands apart: it refuses every link, even the system
 * links that home resolution follows, which is why the home path is resolved first.
 */
#include "config/data_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/io.h"

namespace lumidra::config {
namespace fs = std::filesystem;

namespace {

// Counts links over the whole walk, so a loop of links ends at the 41st with no result.
constexpr int kMaxLinks = 40;

std::optional<fs::path> home_from_environment() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return fs::path(home);
  // An entry too large for this buffer makes getpwuid_r fail, which counts as having no home. A
  // return of 0 with `found` still null means the user has no entry.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return fs::path(found->pw_dir);
  return std::nullopt;
}

// A link the system's administrator made: owned by root, in a folder owned by
// root that neither group nor others may write.
bool is_system_link(const struct stat& link_stat, const fs::path& folder) {
  if (link_stat.st_uid != 0) return false;
  struct stat folder_stat {};
  if (::stat(folder.c_str(), &folder_stat) != 0) return false;
  return folder_stat.st_uid == 0 && (folder_stat.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Puts the parts of `p` ahead of what is still to be walked, in their own order: with "ann"
// queued, "var/home" gives var, home, ann. The root is dropped, so the caller must handle an
// absolute path itself.
void push_front_components(std::deque<std::string>& queue, const fs::path& p) {
  std::vector<std::string> parts;
  for (const auto& part : p.relative_path()) parts.push_back(part.string());
  queue.insert(queue.begin(), parts.begin(), parts.end());
}

// The real path of an absolute `path`, following only system links; nullopt
// when an entry is missing or a link is not a system link.
std::optional<fs::path> resolve_through_system_links(const fs::path& path) {
  // `resolved` holds only entries already found not to be links. For /home/ann with /home linking
  // to var/home, the first part is a link, so `resolved` stays "/" and the queue becomes var,
  // home, ann, ending in /var/home/ann.
  fs::path resolved("/");
  std::deque<std::string> queue;
  push_front_components(queue, path);
  int links = 0;
  while (!queue.empty()) {
    std::string part = std::move(queue.front());
    queue.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // As `resolved` contains no links, its textual parent is also its real parent; the parent of
      // "/" is "/" itself.
      resolved = resolved.parent_path();
      continue;
    }
    fs::path next = resolved / part;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISLNK(st.st_mode)) {
      resolved = std::move(next);
      continue;
    }
    // `resolved` has not moved yet, so it is the folder that contains the link, as the ownership
    // test needs.
    if (++links > kMaxLinks || !is_system_link(st, resolved)) return std::nullopt;
    // One byte more than the expected length: readlink cuts silently, so a completely filled
    // buffer means the target may be cut short and is refused. Some file systems report size 0 for
    // a link, hence the 4096.
    std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1);
    ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;
    fs::path target_path(std::string(target.data(), static_cast<size_t>(n)));
    // A relative target continues from the link's own folder, an absolute one starts again at the
    // root.
    if (target_path.is_absolute()) resolved = "/";
    push_front_components(queue, target_path);
  }
  return resolved;
}

// "$HOME/Bilder" in quotes, with home /home/ann, loses the quotes and then the five characters of
// $HOME, giving /home/ann/Bilder. Other variables are not expanded.
std::string unquote_user_dir(std::string value, const fs::path& home) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  if (value.rfind("$HOME", 0) == 0) return (home.string() + value.substr(5));
  return value;
}

}  // namespace

fs::path profile_dir() {
  std::optional<fs::path> home = home_from_environment();
  if (!home) return fs::path(".");
  if (auto real = resolve_through_system_links(*home)) return *real;
  return *home;
}

std::optional<fs::path> pictures_dir() {
  fs::path home = profile_dir();
  if (!home.is_absolute()) return std::nullopt;
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  fs::path config = (config_home != nullptr && config_home[0] == '/') ? fs::path(config_home) : home / ".config";
  // If the file is missing the loop never runs and the fallback below decides.
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view kKey = "XDG_PICTURES_DIR=";
    if (line.rfind(kKey, 0) != 0) continue;
    // The comparison below appends an empty part to both sides, so /home/ann and /home/ann/ count
    // as the same folder.
    fs::path value(unquote_user_dir(line.substr(kKey.size()), home));
    // A Pictures folder set to the home folder itself means "disabled".
    if (value.is_absolute() && (value / "").lexically_normal() != (home / "").lexically_normal()) return value;
    // Only the first matching line counts; a relative value or the home folder leads to the
    // fallback.
    break;
  }
  std::error_code ec;
  fs::path fallback = home / "Pictures";
  if (fs::is_directory(fallback, ec)) return fallback;
  return std::nullopt;
}

fs::path resolve_data_dir() {
  fs::path profile = profile_dir();
  fs::path data = profile / ".lumidra";
  if (exists_following_links(data)) return data;
  fs::path legacy = profile / ".veldora";
  // Reached only when the new folder does not exist. The new path is returned even if the rename
  // fails.
  if (exists_following_links(legacy) && ::rename(legacy.c_str(), data.c_str()) != 0) {
    std::string line = "迁移旧版 Lumidra 本地数据失败：" + last_system_error_text() + "\n";
    std::fputs(line.c_str(), stderr);
  }
  return data;
}

fs::path workspace_file_path() { return resolve_data_dir() / "workspace.json"; }

Status ensure_safe_path(const fs::path& path) {
  const std::string& text = path.native();
  // A NUL would end the C string given to lstat early, so a shorter path than the one accepted
  // would be examined.
  bool bad = !path.is_absolute() || text.find('\0') != std::string::npos;
  std::vector<fs::path> prefixes;
  fs::path current;
  for (const auto& part : path) {
    if (part == "..") bad = true;
    if (part.empty() || part == ".") continue;
    current /= part;
    prefixes.push_back(current);
  }
  if (bad) return make_error("路径必须是绝对路径且不能包含上级目录。");
  // lstat does not follow the last component but does follow links before it, so each prefix needs
  // its own check. For /a/link/x, examining x passes through the link unnoticed; the next round
  // examines /a/link itself and refuses it.
  for (auto it = prefixes.rbegin(); it != prefixes.rend(); ++it) {
    struct stat st {};
    if (::lstat(it->c_str(), &st) != 0) {
      // ELOOP means a link further up, which the walk reaches and reports.
      if (errno == ENOENT || errno == ELOOP) continue;
      return make_error("检查文件路径失败：" + last_system_error_text());
    }
    if (S_ISLNK(st.st_mode)) return make_error("不支持符号链接或目录联接路径。");
  }
  return ok_status();
}

}  // namespace lumidra::config
