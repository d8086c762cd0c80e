#pragma once
// The per-user data directory (".lumidra" in the home folder) and the path
// check every path from the interface goes through.

#include <filesystem>
#include <optional>

#include "common/io.h"
#include "common/result.h"

namespace lumidra::config {

// The user's home folder: $HOME (read afresh at every call) when it is an
// absolute path, else the password database's entry, else "." (relative).
// The folder's own real path is resolved when every link on the way is a
// system link (owned by root, in a folder owned by root that no one else may
// write), so a home reached through /home -> /var/home works; a home behind
// any other link stays as written and its paths fail ensure_safe_path.
std::filesystem::path profile_dir();

// The user's Pictures folder (XDG_PICTURES_DIR from user-dirs.dirs, else
// ~/Pictures when it is a folder), or nullopt when there is none.
std::optional<std::filesystem::path> pictures_dir();

// profile_dir()/".lumidra". When it does not exist and the earlier release's
// ".veldora" does, that folder is renamed into place first (a failed move is
// reported on standard error and retried on the next call). Never cached,
// never creates anything.
std::filesystem::path resolve_data_dir();

// resolve_data_dir()/"workspace.json".
std::filesystem::path workspace_file_path();

// mkdir -p where every folder made gets mode 0700 (the data directory and the
// folders below it are private); in common/io.h.
using lumidra::create_private_directories;

// Accepts a path only when it is absolute, has no ".." component and neither
// it nor any existing ancestor is a symbolic link:
//   "路径必须是绝对路径且不能包含上级目录。"  not absolute, "..", or a NUL byte
//   "不支持符号链接或目录联接路径。"          a link on the way
//   "检查文件路径失败：{}"                    an entry that cannot be examined
// Missing trailing components are fine.
Status ensure_safe_path(const std::filesystem::path& path);

}  // namespace lumidra::config
