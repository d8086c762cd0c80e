#pragma once
// Saving bytes under a name without ever replacing different content, and
// the two building blocks beneath it.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "common/io.h"
#include "common/result.h"

namespace lumidra::imaging {

// SHA-256 of the file's content as 64 lower-case hex digits; the error is the
// system's bare text ("No such file or directory (os error 2)").
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

// Renames `source` onto `target`, which must not exist yet; in common/io.h.
using lumidra::rename_no_replace;

// Stores `bytes` as `target` through a hashed, synced temporary file
// (".{uuid}.tmp" beside it, short whatever the target's name) and a non-replacing rename. An existing file
// with the same content is success without a write; different content is
// refused. The target's folder must exist. Messages:
//   ensure_safe_path's own
//   "目标文件已存在且内容不同，已保留原文件；请使用新版本目录。"
//   "创建临时文件失败：{}" / "保存文件失败：{}"
//   "素材在保存期间发生变化，请重试。"
//   "目标文件已被修改，未覆盖。" / "原子保存失败，原文件未覆盖：{}"
//   a digest failure's bare system text
Status save_file_no_overwrite(const std::filesystem::path& target, std::string_view bytes);

// The same for a copy streamed from `source_fd` (8 KiB at a time, at most
// `max_bytes`), which must come out with `expected_digest`: a source that
// changed since it was hashed gives "素材在保存期间发生变化，请重试。".
Status save_copy_no_overwrite(const std::filesystem::path& target, int source_fd, const std::string& expected_digest,
                              std::uint64_t max_bytes = UINT64_MAX);

}  // namespace lumidra::imaging
