#pragma once
// The result-file commands; all run on the main thread.

#include "lib/asset_scope.h"
#include "lib/command_table.h"
#include "lib/desktop_seams.h"

namespace lumidra::result_delivery {

struct ResultServices {
  lib::AssetScope* asset_scope = nullptr;
  lib::DesktopOpener opener;
};

void register_commands(lib::CommandTable& table, ResultServices services);

}  // namespace lumidra::result_delivery
