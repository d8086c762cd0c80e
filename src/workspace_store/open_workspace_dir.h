#pragma once
// Opening the configured output folder in the desktop's file manager.

#include <filesystem>
#include <functional>
#include <string_view>

#include "common/result.h"

namespace lumidra::workspace_store {

// Hands one folder to the file manager (as a file URI, never through a
// shell); the error is the system's text. The app passes the desktop's
// opener, tests a recording one.
using FolderOpener = std::function<Status(const std::filesystem::path& folder)>;

// The folder must be an absolute path: anything else could be taken for an
// option or a URL by the opener. Whether it exists is not tested.
// Failure: "无法打开文件夹：{}".
Status open_workspace_dir(std::string_view output_dir, const FolderOpener& open);

}  // namespace lumidra::workspace_store
