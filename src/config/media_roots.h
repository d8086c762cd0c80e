#pragma once
// Media files named by the interface may only be used when the system put
// them there: inside the data directory's "assets" folder or the configured
// output folder.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/result.h"

namespace lumidra::config {

// [data dir/"assets", output_dir as stored]. Reads the settings under the
// configuration lock, so it must not be called while holding that lock.
std::vector<std::filesystem::path> managed_media_roots();

// The canonical path of a regular file of 1..max_bytes bytes inside one of
// `roots`, or:
//   ensure_safe_path's message
//   "本地素材不存在，请重新导入。"        the path does not resolve
//   "素材为空、不是文件或超过大小上限。"  inside a root, but not such a file
//   "只能使用已导入或已生成的本地素材。"  inside no root
//   the bare system text                  its metadata cannot be read
// Empty or relative roots never match.
Result<std::filesystem::path> validate_managed_media(const std::filesystem::path& path,
                                                     const std::vector<std::filesystem::path>& roots,
                                                     std::uint64_t max_bytes);

}  // namespace lumidra::config
