#pragma once
// The output folder chosen on the settings page: results are downloaded into
// it and it is a managed media root, so only a plain folder of this user is
// stored.

#include <string>
#include <string_view>

#include "common/result.h"
#include "config/secret_store.h"

namespace lumidra::config {

// The folder as it will be stored (lexically normal, no trailing "/"), or:
//   "未选择输出文件夹。"                       blank
//   ensure_safe_path's message                 relative, "..", NUL, a link on the way
//   "不能使用根目录作为输出文件夹。"           "/"
//   "输出文件夹不存在或不是文件夹。"           missing, or not a folder
//   "输出文件夹不可写入。"                     this user may not write into it
Result<std::string> check_output_dir(std::string_view path);

// save_output_dir: check_output_dir, then under the configuration lock
// ("配置写入锁不可用") load, set `output_dir` and save (the save's message).
// The stored folder on success.
Result<std::string> save_output_dir(SecretStore& store, std::string_view path);

}  // namespace lumidra::config
