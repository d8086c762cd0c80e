#pragma once
// The commands that carry white models across the library's border: save a
// model built in the interface, import a GLB file, read a stored GLB or
// recipe for the viewer, export a GLB, and store a viewer screenshot.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "lib/command_table.h"
#include "model3d_assets/store.h"

namespace lumidra::model3d {

// The library root: the data directory's "assets", as given (not canonical).
std::filesystem::path library_root();

Result<Model3dAsset> import_model3d_asset_task(const std::filesystem::path& root, const std::string& path);
// The canonical path of a GLB inside the canonical root, or a message.
Result<std::filesystem::path> resolve_imported_glb(const std::filesystem::path& root, const std::string& path);
Result<std::string> read_model3d_asset_task(const std::filesystem::path& root, const std::string& path);
Result<std::string> export_model3d_asset_task(const std::filesystem::path& root, const std::string& path,
                                              const std::string& target_dir);
Result<std::string> read_model3d_recipe_task(const std::filesystem::path& root, const std::string& path);
// The screenshot's file name: letters, numbers and "_" of `name`, at most 80, + ".png".
std::string view_file_name(std::string_view name);

void register_asset_commands(lib::CommandTable& table);

}  // namespace lumidra::model3d
