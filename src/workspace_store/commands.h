#pragma once
// The workspace store's commands in the command table.

#include <functional>
#include <string>

#include "lib/command_table.h"
#include "workspace_store/open_workspace_dir.h"
#include "workspace_store/workspace_store.h"

namespace lumidra::workspace_store {

struct StoreServices {
  AfterLoad after_load;                     // the load-time repairs, when they exist
  std::function<std::string()> output_dir;  // the configured output folder, as stored
  FolderOpener open_folder;                 // the desktop's file manager
};

// get_workspace_data, save_workspace_data, the two backup commands and, with
// both services given, open_workspace_dir. The file paths come from the data
// directory at every call.
void register_commands(lib::CommandTable& table, StoreServices services = {});

}  // namespace lumidra::workspace_store
