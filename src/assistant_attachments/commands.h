#pragma once
// copy_assistant_attachment_images, read_assistant_attachment_text and
// delete_assistant_attachment_turn (worker commands).

#include "lib/command_table.h"

namespace lumidra::assistant_attachments {

void register_commands(lib::CommandTable& table);

}  // namespace lumidra::assistant_attachments
