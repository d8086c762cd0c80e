#pragma once
// The commands of the local data subsystem.

#include "config/secret_store.h"
#include "lib/command_table.h"

namespace lumidra::config {

// get_app_config (sync, no arguments): the configuration view.
// save_output_dir (sync, `path`): stores the output folder, replies the stored
// folder (config/output_folder.h).
// `store` is the app's credential store (LibsecretStore) and must outlive the table.
void register_commands(lib::CommandTable& table, SecretStore& store);

}  // namespace lumidra::config
