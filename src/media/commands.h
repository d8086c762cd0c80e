#pragma once
// The media commands: reference and canvas imports, clipboard pastes and the
// prompt reference preflight.

#include "lib/command_table.h"
#include "lib/desktop_seams.h"

namespace lumidra::media {

struct MediaServices {
  lib::ClipboardSource* clipboard = nullptr;  // null: pastes find nothing
};

void register_commands(lib::CommandTable& table, MediaServices services);

// The clipboard paste behind both paste commands: a file list first (images,
// and videos when allowed), else an image, else nothing.
}  // namespace lumidra::media
