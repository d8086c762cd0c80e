/*
 * Rejects a relative or empty output folder before calling the given opener, and puts the same
 * user-facing prefix on either failure.
 */
#include "workspace_store/open_workspace_dir.h"

#include <string>

namespace lumidra::workspace_store {

Status open_workspace_dir(std::string_view output_dir, const FolderOpener& open) {
  std::filesystem::path folder{std::string(output_dir)};
  if (!folder.is_absolute()) return make_error("无法打开文件夹：输出目录必须是绝对路径");
  if (Status s = open(folder); !s.ok()) return make_error("无法打开文件夹：" + s.message());
  return {};
}

}  // namespace lumidra::workspace_store
