#pragma once
// The two commands the shell answers itself: save_eagle_config (the Eagle
// settings into "config.json") and open_skill_delivery_folder (a registered
// delivery folder in the file manager).

#include <filesystem>
#include <string>

#include "common/result.h"
#include "config/secret_store.h"
#include "lib/command_table.h"
#include "lib/desktop_seams.h"

namespace lumidra::shell_commands {

// Replaces the Eagle settings exactly as given (no trimming, no address
// check) under the configuration lock, keeping every other setting.
Status save_eagle_config(config::SecretStore& store, const std::string& base_url, const std::string& folder_id,
                         bool auto_archive);

// Opens `path` only when it is an existing folder listed in
// "skill-delivery-directories.json" (compared in canonical form).
Status open_skill_delivery_folder(const std::string& path, const lib::DesktopOpener& opener);

// The delivery directory index: "skill-delivery-directories.json" in the data directory.
std::filesystem::path skill_delivery_directories_path();

void register_commands(lib::CommandTable& table, config::SecretStore& store, const lib::DesktopOpener& opener);

}  // namespace lumidra::shell_commands
