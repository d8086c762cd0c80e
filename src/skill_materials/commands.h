#pragma once
// import_skill_materials and save_skill_material_frame.

#include "lib/command_table.h"

namespace lumidra::skill_materials {

void register_commands(lib::CommandTable& table);

}  // namespace lumidra::skill_materials
