#pragma once
// The project library's commands.

#include "lib/command_table.h"

namespace lumidra::projects {

void register_commands(lib::CommandTable& table);

}  // namespace lumidra::projects
