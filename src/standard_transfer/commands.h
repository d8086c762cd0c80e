#pragma once
// The standards transfer commands in the command table.

#include "lib/command_table.h"

namespace lumidra::standard_transfer {

// export_standard, export_standards_pack, read_standard_import and
// apply_standard_import: synchronous, local files only.
void register_commands(lib::CommandTable& table);

}  // namespace lumidra::standard_transfer
