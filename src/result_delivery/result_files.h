#pragma once
// Generated results after their download: found again (falling back to the
// copy saved in a folder), admitted to the web view, copied into a folder the
// user chose, opened and revealed.

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"
#include "lib/asset_scope.h"
#include "lib/desktop_seams.h"

namespace lumidra::result_delivery {

// png jpg jpeg webp gif avif bmp mp4 mov webm, compared ASCII-lower-cased.
bool is_previewable_path(const std::filesystem::path& path);

// The canonical path of an existing regular file, or
// "结果文件不存在或已被移动。" / "无法解析结果文件：{}".
Result<std::filesystem::path> validate_result_path(const std::string& path);

// Admits exactly the validated canonical file to the asset scope:
// validate_result_path's messages, "结果文件格式不支持预览。",
// "无法授权结果文件预览：{}".
Status authorize_result_preview(lib::AssetScope& scope, const std::string& path);

// Per source: itself when it exists, else the copy at its position when that
// exists and is previewable, else itself.
std::vector<std::string> pick_result_paths(const std::vector<std::string>& sources,
                                           const std::vector<std::string>& copies);

Result<std::vector<std::string>> resolve_result_paths(lib::AssetScope& scope, const std::vector<std::string>& sources,
                                                      const std::vector<std::string>& copies);

// Byte-for-byte, in 64 KiB blocks.
Result<bool> files_have_same_content(const std::filesystem::path& source, const std::filesystem::path& target);

// "{base}_{n}.{ext}" per source, "{base}_{n}_{k}.{ext}" when taken by other
// content; an identical existing file is reused. Copies go through a
// temporary file and a rename that never replaces.
Result<std::vector<std::string>> save_results_to_folder(const std::vector<std::string>& sources,
                                                        const std::string& target_dir, const std::string& base_name);

// The nine characters \ / : * ? " < > | become "_", trimmed, "未命名" when
// empty, at most 60 characters.
std::string clean_result_base_name(std::string_view base);

Result<std::string> open_result_file(const lib::DesktopOpener& opener, const std::string& path);
Result<std::string> reveal_result_file(const lib::DesktopOpener& opener, const std::string& path);

}  // namespace lumidra::result_delivery
